// Drawing through GDI: opaque pictures are stretched by StretchDIBits, key-colour pictures go
// through monochrome masks, per-pixel pictures are blended onto a copy of what the target shows.
#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "png/pngblend.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <algorithm>

void TPNGPaletteHandle::Reset(HPALETTE handle)
{
    if (m_handle && m_handle != handle)
        DeleteObject(m_handle);
    m_handle = handle;
}

HPALETTE CreatePaletteFromColors(const RGBQUAD (&colors)[256])
{
    struct {
        WORD Version = 0x300;
        WORD Count = 256;
        PALETTEENTRY Entries[256] {};
    } palette;
    for (int i = 0; i < 256; ++i)
        palette.Entries[i] = { colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0 };
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(&palette));
}

COLORREF ColorValueToRGB(TColor color)
{
    return ColorToRGB(color);
}

void TPNGObject::Draw(TCanvas& canvas, const TRect& rect)
{
    if (!HasHeader())
        return;
    const TChunkIHDR& header = HeaderChunk();
    if (Reduced) {
        Reduced->Draw(canvas,
            WindowDestination(
                header.Part(), static_cast<int32_t>(header.Width), static_cast<int32_t>(header.Height), rect));
        return;
    }
    if (!header.Pixels())
        return;
    switch (TransparencyKind()) {
    case TTransparencyKind::Opaque:
        StretchDIBits(canvas.Handle(), rect.Left, rect.Top, rect.Width(), rect.Height(), 0, 0,
            static_cast<int>(header.Width), static_cast<int>(header.Height), header.Pixels(),
            header.DibInfo.AsBitmapInfo(), DIB_RGB_COLORS, SRCCOPY);
        break;
    case TTransparencyKind::ColorKey:
        // The key colour is always an RGB value, never a system colour.
        DrawKeyed(canvas.Handle(), header.Pixels(), header.DibInfo, KeyColor(), rect);
        break;
    case TTransparencyKind::PerPixel:
        DrawBlended(canvas.Handle(), rect);
        break;
    }
}

void DrawKeyed(HDC target, const uint8_t* pixels, const TDibInfo& info, COLORREF key, const TRect& rect)
{
    const int w = rect.Width(), h = rect.Height();
    const int sw = std::abs(info.Header.biWidth), sh = std::abs(info.Header.biHeight);

    TMemoryDC image(CreateCompatibleDC(target));
    TBitmapHandle imageBitmap(
        CreateDIBitmap(target, &info.Header, CBM_INIT, pixels, info.AsBitmapInfo(), DIB_RGB_COLORS));
    TMemoryDC mask(CreateCompatibleDC(target));
    TMemoryDC inverse(CreateCompatibleDC(target));
    TMemoryDC work(CreateCompatibleDC(target));
    TBitmapHandle maskBitmap(CreateBitmap(w, h, 1, 1, nullptr));
    TBitmapHandle inverseBitmap(CreateBitmap(w, h, 1, 1, nullptr));
    TBitmapHandle workBitmap(CreateCompatibleBitmap(target, w, h));
    TSelectObject selectImage(image.Get(), imageBitmap.Get());
    TSelectObject selectMask(mask.Get(), maskBitmap.Get());
    TSelectObject selectInverse(inverse.Get(), inverseBitmap.Get());
    TSelectObject selectWork(work.Get(), workBitmap.Get());
    // A new DC stretches by ANDing pixels together; the mask and the picture must instead drop or
    // repeat the same whole pixels, or a shrunk picture gets black where key and colour meet.
    TStretchBltMode imageMode(image.Get(), COLORONCOLOR);
    TStretchBltMode maskMode(mask.Get(), COLORONCOLOR);
    TStretchBltMode workMode(work.Get(), COLORONCOLOR);

    // Colour to monochrome: the key colour's pixels become 1, all others 0.
    const COLORREF previous = SetBkColor(image.Get(), key);
    StretchBlt(mask.Get(), 0, 0, w, h, image.Get(), 0, 0, sw, sh, SRCCOPY);
    SetBkColor(image.Get(), previous);
    BitBlt(inverse.Get(), 0, 0, w, h, mask.Get(), 0, 0, NOTSRCCOPY);
    // The background survives where the key was; the picture's key pixels turn black.
    BitBlt(work.Get(), 0, 0, w, h, target, rect.Left, rect.Top, SRCCOPY);
    BitBlt(work.Get(), 0, 0, w, h, mask.Get(), 0, 0, SRCAND);
    StretchBlt(image.Get(), 0, 0, sw, sh, inverse.Get(), 0, 0, w, h, SRCAND);
    StretchBlt(work.Get(), 0, 0, w, h, image.Get(), 0, 0, sw, sh, SRCPAINT);
    BitBlt(target, rect.Left, rect.Top, w, h, work.Get(), 0, 0, SRCCOPY);
}

// A target that is a plain 24-bit DIB section with device coordinates equal to its pixels (the
// plugin's frame) is blended in its own bits, row by row: the same bytes as the copies through
// GDI, without a second section, two conversions by the system and a buffer of the whole part.
namespace {

bool BlendIntoSection(const TPNGObject& picture, HDC target, const TRect& rect, const TRect& part)
{
    TSectionRows rows;
    if (!SectionRowsOf(target, rows) || rows.BitsPerPixel != 24 || part.Left < 0 || part.Top < 0
        || part.Right > rows.Width || part.Bottom > rows.Height)
        return false;
    GdiFlush();
    BlendPicture(picture,
        TBlendTarget { rows.Row(part.Top) + ptrdiff_t { part.Left } * 3, rect.Width(), rect.Height(),
            part.Left - rect.Left, part.Top - rect.Top, part.Width(), part.Height(), 3, rows.Step });
    return true;
}

} // namespace

void TPNGObject::DrawBlended(HDC target, const TRect& rect) const
{
    const int w = rect.Width(), h = rect.Height();
    if (w <= 0 || h <= 0)
        return;
    // Only the part of the rectangle the target can show is blended: what lies outside its clip
    // box would be thrown away by the copy back.
    RECT clip {};
    TRect part = rect;
    const int clipKind = GetClipBox(target, &clip);
    if (clipKind != ERROR) {
        part = { std::max<int32_t>(rect.Left, clip.left), std::max<int32_t>(rect.Top, clip.top),
            std::min<int32_t>(rect.Right, clip.right), std::min<int32_t>(rect.Bottom, clip.bottom) };
        if (part.Width() <= 0 || part.Height() <= 0) {
            // Nothing shows, but a picture that cannot be blended still fails as it would.
            BlendPicture(*this, nullptr, w, h, TRect {});
            return;
        }
    }
    // A clip region of more than one rectangle is left to the copy back through GDI, which keeps it.
    if ((clipKind == SIMPLEREGION || clipKind == NULLREGION) && BlendIntoSection(*this, target, rect, part))
        return;
    TMemoryDC dc(CreateCompatibleDC(nullptr));
    if (!dc)
        RaisePNGError<EPNGOutMemory>(this, pnglang::OutMemory);
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = part.Width();
    info.bmiHeader.biHeight = -part.Height();
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    TBitmapHandle buffer(CreateDIBSection(dc.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!buffer || !bits)
        RaisePNGError<EPNGOutMemory>(this, pnglang::OutMemory);
    TSelectObject select(dc.Get(), buffer.Get());
    // The buffer takes what the target shows under the visible part; the picture is resampled to
    // the rectangle's size and that part of it blended onto it.
    BitBlt(dc.Get(), 0, 0, part.Width(), part.Height(), target, part.Left, part.Top, SRCCOPY);
    GdiFlush();
    BlendPicture(*this, static_cast<uint8_t*>(bits), w, h,
        TRect { part.Left - rect.Left, part.Top - rect.Top, part.Right - rect.Left, part.Bottom - rect.Top });
    BitBlt(target, part.Left, part.Top, part.Width(), part.Height(), dc.Get(), 0, 0, SRCCOPY);
}
