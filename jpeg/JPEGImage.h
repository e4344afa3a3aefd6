#pragma once
// The platform's JPEG picture, decoded by libjpeg into a bitmap the first time it is drawn, and
// only as much of it as that drawing shows: a picture drawn smaller is decoded at the smallest DCT
// scale that still gives at least the drawn size (the bitmap's own shrink does the rest), one drawn
// at its own size only in the rows and columns that show. Windows only.
#include "jpeg/ExifOrientation.h"
#include "platform/Bitmap.h"
#include "platform/Graphic.h"
#include <cstdint>
#include <memory>
#include <vector>

// How much of a progressive or multi-scan picture's coefficients libjpeg keeps in memory: all of
// them while they take no more than WholeInMemory (and fit the budget), else Spilled bytes or the
// strip of rows libjpeg works on at once if that is more, the rest living in a temporary file
// through which every scan passes. Either is what the picture's budget is charged. 128 MiB keeps a
// camera's photo of up to 44 MP (4:2:0) in memory, where it decodes about a fifth faster than
// spilled; every scan reads and writes the whole file whatever the share, so a larger share buys
// nothing (under Wine a 100 MP picture took as long with 64 MiB as with 8).
struct TCoefficientMemory {
    uint64_t WholeInMemory = uint64_t { 128 } << 20;
    uint64_t Spilled = uint64_t { 8 } << 20;
};

class TJPEGImage : public TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;

    // Decodes what rect shows (through the canvas's clip) on first use and keeps that bitmap,
    // decoding again when a later rect needs more; stretches it into its place in rect.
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
    // end marker, and what drawing it for the decode target takes must fit the picture's budget.
    // The pixels are decoded later.
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    // Decodes for a display of this many bits per pixel (bits times planes): 24 bits per pixel,
    // or on a display of 8 or fewer, 8 bits per pixel with at most 236 colours. Keeps and gives
    // the bitmap; a later call gives the kept one while it serves. Without a part: the whole
    // picture at its own size.
    TBitmap& Bitmap(int displayBitsPerPixel);
    TBitmap& Bitmap(int displayBitsPerPixel, const TDecodedPart& need);
    // What the kept bitmap holds of the upright picture.
    const TDecodedPart& DecodedPart() const { return m_part; }
    // The bitmap decoded so far, or null.
    TBitmap* DecodedBitmap() const { return m_bitmap.get(); }
    // Bits per pixel times planes of the screen.
    static int ScreenBitsPerPixel();
    // The coefficient shares of later loads and decodes (tests make small pictures spill).
    void SetCoefficientMemory(const TCoefficientMemory& memory) { m_coefficientMemory = memory; }

private:
    std::vector<uint8_t> m_data;
    int32_t m_width = 0;
    int32_t m_height = 0;
    TExifOrientation m_orientation = TExifOrientation::Upright;
    std::unique_ptr<TBitmap> m_bitmap;
    TDecodedPart m_part;
    TCoefficientMemory m_coefficientMemory;
};

// Registers "jpeg", "jpg", "jfif" and "jpe" as "JPEG Image File" (module load), and removes them again (unload).
void JPEGModuleInitialize();
void JPEGModuleFinalize();
