#pragma once
// The platform's JPEG picture, decoded by libjpeg into a bitmap the first time it is drawn.
// Windows only.
#include "jpeg/ExifOrientation.h"
#include "platform/Bitmap.h"
#include "platform/Graphic.h"
#include <memory>
#include <vector>

class TJPEGImage : public TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;

    // Decodes the picture for the screen on first use and keeps the bitmap; stretches it into rect.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return m_data.empty(); }
    int32_t GetWidth() const override { return m_width; }
    int32_t GetHeight() const override { return m_height; }
    // A JPEG picture has the size of its frame: raises EInvalidGraphicOperation.
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    // The decoded bitmap's palette (the low-colour display path), else none.
    HPALETTE GetPalette() const override;
    // Reads the rest of the stream as one JPEG file; its header is checked and it must reach its
    // end marker. The pixels are decoded later.
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    // Decodes for a display of this many bits per pixel (bits times planes): 24 bits per pixel,
    // or on a display of 8 or fewer, 8 bits per pixel with at most 236 colours. Keeps and gives
    // the bitmap; a later call gives the kept one.
    TBitmap& Bitmap(int displayBitsPerPixel);
    // The bitmap decoded so far, or null.
    TBitmap* DecodedBitmap() const { return m_bitmap.get(); }
    // Bits per pixel times planes of the screen.
    static int ScreenBitsPerPixel();

private:
    std::vector<uint8_t> m_data;
    int32_t m_width = 0;
    int32_t m_height = 0;
    TExifOrientation m_orientation = TExifOrientation::Upright;
    std::unique_ptr<TBitmap> m_bitmap;
};

// Registers "jpeg", "jpg", "jfif" and "jpe" as "JPEG Image File" (module load), and removes them again (unload).
void JPEGModuleInitialize();
void JPEGModuleFinalize();
