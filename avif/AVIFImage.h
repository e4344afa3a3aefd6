#pragma once
// The AVIF picture (AV1 still pictures and image sequences, 8, 10 or 12 bits, 4:4:4, 4:2:2, 4:2:0
// or monochrome, full or limited range, with or without alpha), decoded by libavif through dav1d
// when it is loaded. A sequence shows its first frame, as an animated GIF or WebP does here. The
// clean aperture (clap), rotation and mirroring (irot, imir) the file asks for are applied, in
// that order, so the picture shows cropped and upright as a JPEG with an Exif orientation does. Higher bit depths are
// rounded to 8 bits. A picture with transparent pixels draws through the PNG blending as a transparent WebP does; an
// opaque one is a bitmap that is stretched like any other.
#include "jpeg/ExifOrientation.h"
#include "platform/Graphic.h"
#include <memory>
#include <vector>

class TAVIFImage : public TGraphic {
public:
    TAVIFImage();
    ~TAVIFImage() override;

    // Draws the decoded picture so that it fills rect (a transparent one over what rect shows).
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return !m_picture; }
    int32_t GetWidth() const override { return m_width; }
    int32_t GetHeight() const override { return m_height; }
    bool GetTransparent() const override { return m_hasAlpha; }
    // An AVIF picture has the size of its frame: raises EInvalidGraphicOperation.
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    // Reads the rest of the stream as one AVIF file and decodes it whole (for a sequence, its first
    // frame). The memory is charged from the sizes the container gives before any pixel is
    // decoded. A damaged or truncated file raises EInvalidGraphic and leaves the picture as it was.
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    // The file is an image sequence (of which the first frame shows).
    bool Sequence() const { return m_sequence; }
    // The stored bit depth of the colour planes: 8, 10 or 12.
    uint32_t StoredDepth() const { return m_depth; }
    // The decoded picture: a per-pixel TPNGObject when some pixel is not opaque, else a bitmap
    // (natively an opaque TPNGObject). Null while empty.
    TGraphic* Picture() const { return m_picture.get(); }

private:
    std::vector<uint8_t> m_data;
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_depth = 0;
    bool m_hasAlpha = false;
    bool m_sequence = false;
    std::unique_ptr<TGraphic> m_picture;
};

// The rotation (irot: angle × 90° anticlockwise) followed by the mirroring (imir: mode 0 exchanges
// top and bottom, 1 left and right) that shows a stored picture upright, as the Exif orientation
// that does the same. A negative value stands for a property the file does not have.
TExifOrientation OrientationOfTransforms(int rotationAngle, int mirrorMode);

// The largest picture that is decoded at all, whatever the budget would allow: it bounds the AV1
// decoder's work and memory for one frame.
inline constexpr uint32_t AVIFPixelLimit = 8192 * 8192;
inline constexpr uint32_t AVIFSideLimit = 32768;

// Registers "avif" as "AVIF Image File" (module load), and removes it again (unload).
void AVIFModuleInitialize();
void AVIFModuleFinalize();
