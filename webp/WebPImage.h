#pragma once
// The WebP picture (lossy, lossless, with alpha, animated), decoded by libwebp when it is loaded.
// An animation shows its first frame, as GIF does in this plugin. A picture with transparent
// pixels keeps them as a per-pixel PNG picture and draws through the PNG blending; an opaque one
// is a bitmap that is stretched like any other.
#include "platform/Graphic.h"
#include <memory>
#include <vector>

class TWebPImage : public TGraphic {
public:
    TWebPImage();
    ~TWebPImage() override;

    // Draws the decoded picture so that it fills rect (a transparent one over what rect shows).
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return !m_picture; }
    int32_t GetWidth() const override { return m_width; }
    int32_t GetHeight() const override { return m_height; }
    bool GetTransparent() const override { return m_hasAlpha; }
    // A WebP picture has the size of its frame: raises EInvalidGraphicOperation.
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    // Reads the rest of the stream as one WebP file and decodes it (for an animation, its first
    // frame, whole): a still picture that its decode target draws smaller is decoded at the drawn
    // size, one of which the target shows only a part at its own size is decoded only around that
    // part, and GetWidth and GetHeight still give its own. A damaged or truncated file raises
    // EInvalidGraphic and leaves the picture as it was: nothing half-decoded is ever kept.
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    // Whether the decoded pixels are as fine as a load for this target would give.
    bool ServesTarget(const TDecodeTarget& target) const override;

    bool Animated() const { return m_animated; }
    // The decoded picture: a per-pixel TPNGObject when some pixel is not opaque, else a bitmap
    // (natively an opaque TPNGObject), at the size it was decoded at, holding DecodedPart's window.
    // Null while empty.
    TGraphic* Picture() const { return m_picture.get(); }
    const TDecodedPart& DecodedPart() const { return m_part; }

private:
    std::vector<uint8_t> m_data;
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_hasAlpha = false;
    bool m_animated = false;
    TDecodedPart m_part;
    std::unique_ptr<TGraphic> m_picture;
};

// An opaque picture's pixels to be filled: bottom-up rows of blue, green, red, padded to 32 bits.
struct TOpaqueSurface {
    std::unique_ptr<TGraphic> Picture;
    uint8_t* Bits = nullptr;
    int32_t Stride = 0;
};
// Makes the graphic that holds an opaque decoded picture (a bitmap on Windows), its pixels zero.
TOpaqueSurface MakeOpaqueSurface(int32_t width, int32_t height);

// Registers "webp" as "WebP Image File" (module load), and removes it again (unload).
void WebPModuleInitialize();
void WebPModuleFinalize();

// Turns a decoded picture (blue, green, red, alpha, top-down rows of width × 4 bytes) into the
// graphic that draws it, as a WebP picture's: a per-pixel PNG picture, which the PNG blending
// draws, or, when every pixel is opaque after all, a bitmap. The caller has charged the PNG
// picture's buffers (its rows and alpha plane); the bitmap is charged here.
struct TMemoryBudget;
std::unique_ptr<TGraphic> PictureFromBgra(
    const uint8_t* pixels, int32_t width, int32_t height, bool& hasAlpha, TMemoryBudget& budget);
