#pragma once
// One frame of a GIF (TGIFSubImage): its Image Descriptor, local colour table, extensions and
// colour indices, with the caches built from them on demand (bitmap, mask, palette); and the list
// of frames that reads them up to the trailer.
#include "gif/GIFExtensions.h"
#include <cstdint>
#include <vector>

class TCanvas;

struct TImageDescriptor {
    uint8_t Separator = 0x2C;
    uint16_t Left = 0;
    uint16_t Top = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint8_t PackedFields = 0;
};

class TGIFSubImage : public TGIFItem {
public:
    explicit TGIFSubImage(TGIFImage* image);
    ~TGIFSubImage() override;
    TGIFSubImage(const TGIFSubImage&) = delete;
    TGIFSubImage& operator=(const TGIFSubImage&) = delete;

    int RequiredVersion() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    int32_t FrameLeft() const { return Descriptor.Left; }
    int32_t FrameTop() const { return Descriptor.Top; }
    int32_t FrameWidth() const { return Descriptor.Width; }
    int32_t FrameHeight() const { return Descriptor.Height; }
    TRect FrameRect() const
    {
        return { FrameLeft(), FrameTop(), FrameLeft() + FrameWidth(), FrameTop() + FrameHeight() };
    }
    bool IsInterlaced() const { return (Descriptor.PackedFields & 0x40) != 0; }
    bool IsEmptyFrame() const { return !Indices || IndexCount == 0 || FrameWidth() == 0 || FrameHeight() == 0; }

    void AllocateIndices();
    void ReleaseIndices();
    uint8_t* RowAt(int32_t y);
    TGIFColorMap& EffectiveColorMap();
    void ResetFrame();
    // The bounds setter of editing code: drops the caches and reallocates the indices when the
    // size changes, and grows the logical screen (with warnings) when the frame does not fit.
    void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
    // Turns the Table Based Image Data at the stream position into Indices.
    void DecodeImageData(TStream& stream);

    // ---- frame caches (Windows) ----
    TBitmap* AcquireBitmap();
    TGIFBitmapPtr BuildFrameBitmap();
    // The same bitmap mapped to the colour cube with error diffusion, for low-colour displays.
    TGIFBitmapPtr BuildDitheredBitmap();
    void DropFrameBitmap();
    void DropMask();
    bool HasTransparencyMask();
    HPALETTE FramePalette();
    void ReplaceFramePalette(HPALETTE palette);

    // ---- drawing (Windows) ----
    void DrawFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled);
    void StretchFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled);
    TRect MapFrameRect(const TRect& rect) const;

    TGIFBitmapPtr FrameBitmap;
    TGIFMaskHandle TransparencyMask;
    bool MaskPending = true;
    TGIFPaletteHandle LocalPaletteHandle;
    TGIFPixelBuffer Indices; // FrameWidth x FrameHeight, top row first, no padding
    int64_t IndexCount = 0;
    TGIFLocalColorMap LocalColors;
    TImageDescriptor Descriptor;
    TGIFExtensionList ExtensionItems;
    bool HasTransparency = false;
    TGIFGraphicControlExtension* ControlExt = nullptr; // not owned: it lives in ExtensionItems
};

class TGIFImageList : public TGIFList {
public:
    using TGIFList::TGIFList;
    // Reads the frames up to the trailer. Frames after the first that the picture's budget cannot
    // hold are left unread, and so are the last ones read where the first frame's bitmap would
    // not fit beside them.
    void LoadFromStream(TStream& stream, TGIFImage* parent);
    TGIFSubImage* Frame(int index) const { return static_cast<TGIFSubImage*>(ItemAt(index)); }

private:
    void KeepRoomToDrawTheFirstFrame(TGIFImage* parent, std::vector<uint64_t>& usedBefore);
};
