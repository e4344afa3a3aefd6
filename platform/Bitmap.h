#pragma once
// The platform's bitmap picture (BMP files) and its memory canvas. Windows only.
#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "platform/Graphic.h"
#include <memory>

struct TBMPHeader;

class TBitmap : public TGraphic {
public:
    TBitmap();
    ~TBitmap() override;

    // Stretches the bitmap into rect (StretchBlt with the bitmap's palette selected).
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override;
    int32_t GetWidth() const override { return m_width; }
    int32_t GetHeight() const override { return m_height; }
    void SetWidth(int32_t value) override { SetSize(value, m_height); }
    void SetHeight(int32_t value) override { SetSize(m_width, value); }
    HPALETTE GetPalette() const override { return m_palette.Get(); }
    // Takes ownership of the palette.
    void SetPalette(HPALETTE palette) override;
    // Reads a BMP file (BITMAPFILEHEADER + header + colours + bits): 1, 4, 8, 16, 24 and 32 bits
    // per pixel, RLE4/RLE8 where GDI reads them. With a decode target that shrinks the picture or
    // shows only a part of it, the rows are read as they come and only that part is kept (see
    // ServesTarget); GetWidth and GetHeight still give the file's size.
    void LoadFromStream(TStream& stream) override;
    bool ServesTarget(const TDecodeTarget& target) const override;
    void SaveToStream(TStream& stream) override;

    // A DIB section of this size and depth (1, 4, 8, 24 or 32 bits per pixel); the content is zero.
    void SetSize(int32_t width, int32_t height);
    void SetBitsPerPixel(int bitsPerPixel);
    int BitsPerPixel() const { return m_bitsPerPixel; }
    // Takes ownership of a bitmap handle (a DIB section or a device-dependent bitmap).
    void SetHandle(HBITMAP bitmap);
    HBITMAP Handle() const { return m_bitmap.Get(); }
    HBITMAP ReleaseHandle();
    // The canvas over a memory DC that has the bitmap (and its palette) selected; made on first use.
    TCanvas& Canvas();
    // The DIB section's bits (bottom-up rows padded to 32 bits), or null for a device bitmap.
    void* Bits() const;

private:
    void FreeCanvas();
    // Makes a zeroed DIB section of this size and depth (none for a zero size).
    void Recreate(int32_t width, int32_t height, int bitsPerPixel);
    // Puts a new bitmap in place; the old one is freed only once the canvas DC has let it go.
    void Install(TBitmapHandle bitmap);
    // Reads the rows of a file whose target needs only `part`, and keeps that part (runBytes: the
    // size of run-length data).
    void LoadPart(TStream& stream, const TBMPHeader& bmp, TDecodedPart part, uint64_t runBytes);

    TBitmapHandle m_bitmap;
    TPaletteHandle m_palette;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int m_bitsPerPixel = 24;
    // A file loaded for a target keeps only m_part of itself, in m_kept (m_bitmap is then empty).
    std::unique_ptr<TBitmap> m_kept;
    TDecodedPart m_part;
    struct CanvasState;
    std::unique_ptr<CanvasState> m_canvas;
};
