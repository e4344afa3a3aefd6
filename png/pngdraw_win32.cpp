// Drawing: a picture shrunk into its rectangle goes through the project's own area resampler in
// every mode (GDI's stretch drops or ANDs pixels and cannot take a huge picture); at its own size
// or enlarged, opaque pictures are stretched by StretchDIBits and key-colour pictures go through
// monochrome masks. Per-pixel pictures are always blended onto what the target shows.
#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "platform/MemoryBudget.h"
#include "platform/SystemError.h"
#include "png/pngblend.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <algorithm>
#include <functional>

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

namespace {

bool Shrinks(const TChunkIHDR& header, const TRect& rect)
{
    return rect.Width() > 0 && rect.Height() > 0
        && (uint32_t(rect.Width()) < header.Width || uint32_t(rect.Height()) < header.Height);
}

// The stored rows as the resampler reads them: bottom-up, 1, 4, 8 or 24 bits per pixel.
void DrawShrunk(HDC target, const TChunkIHDR& header, const TRect& rect)
{
    TDibRowLayout layout { header.DibInfo.Header.biBitCount };
    if (layout.BitsPerPixel <= 8) {
        layout.Colors = reinterpret_cast<const uint8_t*>(header.DibInfo.Colors);
        layout.ColorCount = 1 << layout.BitsPerPixel;
    }
    DrawDibResampled(target, rect, layout, header.StoredRow(0), -ptrdiff_t { header.DibRowSize },
        static_cast<int32_t>(header.Width), static_cast<int32_t>(header.Height));
}

bool SameSize(const TChunkIHDR& header, const TRect& rect)
{
    return uint32_t(rect.Width()) == header.Width && uint32_t(rect.Height()) == header.Height;
}

// Enlarged, GDI stretches the whole picture; at its own size only the part the target shows is
// copied (a huge picture drawn at (0, 0) shows a corner of itself). The rows are bottom-up, so
// the source's part is counted from the last row.
void DrawStretched(HDC target, const TChunkIHDR& header, const TRect& rect)
{
    const auto width = static_cast<int32_t>(header.Width);
    const auto height = static_cast<int32_t>(header.Height);
    TRect part;
    const bool ownSize = SameSize(header, rect) && VisiblePart(target, rect, part);
    if (ownSize && part.Width() <= 0)
        return;
    const TRect from = ownSize ? TRect { part.Left - rect.Left, height - (part.Bottom - rect.Top),
        part.Right - rect.Left, height - (part.Top - rect.Top) }
                               : TRect { 0, 0, width, height };
    const TRect to = ownSize ? part : rect;
    // A failing stretch gives 0 lines or GDI_ERROR (a negative int).
    CheckGDIResult(StretchDIBits(target, to.Left, to.Top, to.Width(), to.Height(), from.Left, from.Top, from.Width(),
                       from.Height(), header.Pixels(), header.DibInfo.AsBitmapInfo(), DIB_RGB_COLORS, SRCCOPY)
        > 0);
}

void BlendOnto(HDC target, const TRect& rect, const std::function<void(const TBlendTarget&)>& blend);

} // namespace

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
        if (Shrinks(header, rect)) {
            DrawShrunk(canvas.Handle(), header, rect);
            break;
        }
        DrawStretched(canvas.Handle(), header, rect);
        break;
    case TTransparencyKind::ColorKey: {
        // The key colour is always an RGB value, never a system colour.
        const COLORREF key = KeyColor();
        // Shrunk or at its own size the key colour's pixels count as clear ones: at its own size
        // that gives exactly the picture's or the background's pixels, as the masks do.
        if (Shrinks(header, rect) || SameSize(header, rect)) {
            BlendOnto(canvas.Handle(), rect,
                [&](const TBlendTarget& blendTarget) { BlendKeyedPicture(*this, key, blendTarget); });
            break;
        }
        DrawKeyed(canvas.Handle(), header.Pixels(), header.DibInfo, key, rect);
        break;
    }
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
    // Any of them missing would leave part of the picture black or unmasked.
    CheckGDIResult(image && imageBitmap && mask && inverse && work && maskBitmap && inverseBitmap && workBitmap);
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
    bool ok = StretchBlt(mask.Get(), 0, 0, w, h, image.Get(), 0, 0, sw, sh, SRCCOPY);
    SetBkColor(image.Get(), previous);
    ok = ok && BitBlt(inverse.Get(), 0, 0, w, h, mask.Get(), 0, 0, NOTSRCCOPY);
    // The background survives where the key was; the picture's key pixels turn black.
    ok = ok && BitBlt(work.Get(), 0, 0, w, h, target, rect.Left, rect.Top, SRCCOPY);
    ok = ok && BitBlt(work.Get(), 0, 0, w, h, mask.Get(), 0, 0, SRCAND);
    ok = ok && StretchBlt(image.Get(), 0, 0, sw, sh, inverse.Get(), 0, 0, w, h, SRCAND);
    ok = ok && StretchBlt(work.Get(), 0, 0, w, h, image.Get(), 0, 0, sw, sh, SRCPAINT);
    // The target is touched only by the last copy: a failure before it leaves it as it was.
    CheckGDIResult(ok && BitBlt(target, rect.Left, rect.Top, w, h, work.Get(), 0, 0, SRCCOPY));
}

void TPNGObject::DrawBlended(HDC target, const TRect& rect) const
{
    BlendOnto(target, rect, [&](const TBlendTarget& blendTarget) { BlendPicture(*this, blendTarget); });
}

namespace {

// Blends a picture drawn into rect onto what the target shows there, through blend.
void BlendOnto(HDC target, const TRect& rect, const std::function<void(const TBlendTarget&)>& blend)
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
            blend(TBlendTarget { nullptr, w, h });
            return;
        }
    }
    // A clip region of more than one rectangle is left to the copy back through GDI, which keeps it.
    if (clipKind == SIMPLEREGION || clipKind == NULLREGION) {
        TSectionRows rows;
        if (SectionRowsOf(target, rows) && rows.BitsPerPixel == 24 && part.Left >= 0 && part.Top >= 0
            && part.Right <= rows.Width && part.Bottom <= rows.Height) {
            // A plain 24-bit DIB section with device coordinates equal to its pixels (the
            // plugin's frame) is blended in its own bits, row by row: the same bytes as the copies
            // through GDI, without a second section, two conversions by the system and a buffer
            // of the whole part.
            GdiFlush();
            blend(TBlendTarget { rows.Row(part.Top) + ptrdiff_t { part.Left } * 3, w, h, part.Left - rect.Left,
                part.Top - rect.Top, part.Width(), part.Height(), 3, rows.Step });
            return;
        }
    }
    // The buffer of the visible part, charged as one picture's memory before it is made.
    TMemoryBudget budget;
    budget.Charge(uint64_t(part.Width()) * uint64_t(part.Height()) * 4);
    TMemoryDC dc(CreateCompatibleDC(nullptr));
    if (!dc)
        RaisePNGError<EPNGOutMemory>(nullptr, pnglang::OutMemory);
    void* bits = nullptr;
    TBitmapHandle buffer(CreateTopDownSection(dc.Get(), part.Width(), part.Height(), 32, &bits));
    if (!buffer || !bits)
        RaisePNGError<EPNGOutMemory>(nullptr, pnglang::OutMemory);
    TSelectObject select(dc.Get(), buffer.Get());
    // The buffer takes what the target shows under the visible part; the picture is resampled to
    // the rectangle's size and that part of it blended onto it.
    CheckGDIResult(BitBlt(dc.Get(), 0, 0, part.Width(), part.Height(), target, part.Left, part.Top, SRCCOPY));
    GdiFlush();
    blend(TBlendTarget {
        static_cast<uint8_t*>(bits), w, h, part.Left - rect.Left, part.Top - rect.Top, part.Width(), part.Height() });
    CheckGDIResult(BitBlt(target, part.Left, part.Top, part.Width(), part.Height(), dc.Get(), 0, 0, SRCCOPY));
}

} // namespace
