/*
 * Paints fills, copies and resampled pictures onto GDI device contexts. DrawDibResampled wraps
 * stored bitmap rows as a row source for DrawResampled, which clips the target, chooses where
 * pixels go and has ResampleRows push finished rows into a callback. Those rows land in the
 * target's own memory when SectionRowsOf can locate it, otherwise in a temporary section that is
 * blitted at the end. GDI may batch its calls, so GdiFlush has to come before bitmap memory is
 * touched directly.
 */
#include "platform/Canvas.h"
#include "platform/DibHeader.h"
#include "platform/GdiHandles.h"
#include "platform/MemoryBudget.h"
#include "platform/SystemError.h"
#include <algorithm>
#include <cstring>
#include <vector>

COLORREF ColorToRGB(TColor color)
{
    // A set top bit marks a system colour whose number is the lowest byte; every other kind byte
    // goes to GDI unchanged.
    if (color & 0x80000000u)
        return GetSysColor(static_cast<int>(color & 0xFF));
    return color;
}

bool SectionRowsOf(HDC dc, TSectionRows& rows)
{
    DIBSECTION section {};
    const auto bitmap = static_cast<HBITMAP>(GetCurrentObject(dc, OBJ_BITMAP));
    // GetObject fills a whole DIBSECTION only for a bitmap made as a DIB section; for a
    // device-dependent one it returns the smaller BITMAP size, so the size comparison is the test.
    if (!bitmap || GetObject(bitmap, sizeof section, &section) != sizeof section || !section.dsBm.bmBits
        || section.dsBm.bmBitsPixel < 24 || section.dsBmih.biCompression != BI_RGB)
        return false;
    POINT origin {};
    // Any origin offset, scaling or world transform would make logical (x, y) differ from the
    // pixel at that row and column, so such a DC is refused.
    if (GetMapMode(dc) != MM_TEXT || GetGraphicsMode(dc) != GM_COMPATIBLE || !GetViewportOrgEx(dc, &origin)
        || origin.x != 0 || origin.y != 0 || !GetWindowOrgEx(dc, &origin) || origin.x != 0 || origin.y != 0)
        return false;
    const int32_t height = section.dsBm.bmHeight;
    const auto stride = static_cast<ptrdiff_t>(section.dsBm.bmWidthBytes);
    auto* bits = static_cast<uint8_t*>(section.dsBm.bmBits);
    // Assumes top-down for now. With a single row both orders give the same address, so the probe
    // below is not needed.
    rows = { bits, stride, section.dsBm.bmWidth, height, section.dsBm.bmBitsPixel };
    if (height <= 1 || section.dsBm.bmWidth <= 0)
        return height > 0;
    // The header the system reports does not tell a top-down section from a bottom-up one: the
    // first pixel of the first and of the last row in memory are marked apart for a moment and the
    // top-left pixel is read back through GDI.
    const BITMAPINFO info = BitmapInfo(1, 1, 32);
    void* probeBits = nullptr;
    TMemoryDC probe(CreateCompatibleDC(dc));
    TBitmapHandle probeBitmap(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &probeBits, nullptr, 0));
    if (!probe || !probeBitmap || !probeBits)
        return false;
    // Declared after the DC and the bitmap, so it is destroyed before either of them.
    TSelectObject select(probe.Get(), probeBitmap.Get());
    uint8_t* first = bits;
    uint8_t* last = bits + stride * (height - 1);
    uint8_t savedFirst[3], savedLast[3];
    GdiFlush();
    std::memcpy(savedFirst, first, 3);
    std::memcpy(savedLast, last, 3);
    std::memset(first, 0x00, 3);
    std::memset(last, 0xFF, 3);
    const bool copied = BitBlt(probe.Get(), 0, 0, 1, 1, dc, 0, 0, SRCCOPY);
    GdiFlush();
    // The borrowed pixels are put back before any result is judged, so every return from here
    // leaves the picture as it was.
    std::memcpy(first, savedFirst, 3);
    std::memcpy(last, savedLast, 3);
    // The fourth byte of a 32-bit pixel carries no colour and is masked off.
    const uint32_t topLeft = *static_cast<const uint32_t*>(probeBits) & 0xFFFFFF;
    if (!copied || (topLeft != 0 && topLeft != 0xFFFFFF))
        return false;
    // White at the top left means the last row in memory is the top one. With 4 rows of 12 bytes,
    // Top becomes bits + 36 and Step -12, so Row(3) is bits again.
    if (topLeft == 0xFFFFFF)
        rows = { last, -stride, section.dsBm.bmWidth, height, section.dsBm.bmBitsPixel };
    return true;
}

bool VisiblePart(HDC dc, const TRect& rect, TRect& part)
{
    RECT clip {};
    if (GetClipBox(dc, &clip) == ERROR)
        return false;
    // A rect spanning 10 to 50 against a clip box of 0 to 30 leaves 10 to 30. Without overlap the
    // subtraction turns zero or negative, which the next test catches.
    part = { std::max<int32_t>(rect.Left, clip.left), std::max<int32_t>(rect.Top, clip.top),
        std::min<int32_t>(rect.Right, clip.right), std::min<int32_t>(rect.Bottom, clip.bottom) };
    if (part.Width() <= 0 || part.Height() <= 0)
        part = {};
    return true;
}

HBITMAP CreateTopDownSection(HDC dc, int32_t width, int32_t height, int bitsPerPixel, void** bits)
{
    // The negative height asks for top-down order, so row 0 starts at the returned bits.
    const BITMAPINFO info = BitmapInfo(width, -height, bitsPerPixel);
    *bits = nullptr;
    return CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

void DrawResampled(HDC dest, const TRect& rect, int32_t width, int32_t height, int channels,
    const TPixelRowSource& rows, uint64_t heldBytes)
{
    const int32_t w = rect.Width(), h = rect.Height();
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0 || (channels != 1 && channels != 3))
        return;
    RECT clip {};
    const int clipKind = GetClipBox(dest, &clip);
    if (clipKind == ERROR)
        CheckGDIResult(false);
    const TRect part { std::max<int32_t>(rect.Left, clip.left), std::max<int32_t>(rect.Top, clip.top),
        std::min<int32_t>(rect.Right, clip.right), std::min<int32_t>(rect.Bottom, clip.bottom) };
    if (part.Width() <= 0 || part.Height() <= 0)
        return;
    // Output is 24-bit even for grey input, hence three bytes per pixel whatever channels is.
    const size_t partRow = static_cast<size_t>(part.Width()) * 3;

    // Where the rows go: the target's own bits, or a section of the visible part.
    TSectionRows rows24;
    // Direct writes bypass GDI clipping, so they are allowed only where the clip region is one
    // rectangle and the part lies wholly inside the bitmap.
    const bool inPlace = clipKind == SIMPLEREGION && SectionRowsOf(dest, rows24) && rows24.BitsPerPixel == 24
        && part.Left >= 0 && part.Top >= 0 && part.Right <= rows24.Width && part.Bottom <= rows24.Height;
    TMemoryBudget budget;
    budget.Charge(heldBytes);
    budget.Charge(ResampleWorkingBytes(width, height, w, h, channels));
    TMemoryDC dc;
    TBitmapHandle section;
    if (!inPlace) {
        // DIB rows are padded to four bytes: 5 pixels take 15 bytes and occupy 16.
        budget.Charge(uint64_t { (partRow + 3) & ~size_t { 3 } } * uint64_t(part.Height()));
        dc.Reset(CreateCompatibleDC(dest));
        CheckGDIResult(static_cast<bool>(dc));
        void* bits = nullptr;
        section.Reset(CreateTopDownSection(dc.Get(), part.Width(), part.Height(), 24, &bits));
        CheckGDIResult(section && bits);
        rows24 = { static_cast<uint8_t*>(bits), static_cast<ptrdiff_t>((partRow + 3) & ~size_t { 3 }), part.Width(),
            part.Height(), 24 };
    }
    const int32_t originX = inPlace ? part.Left : 0;
    const int32_t originY = inPlace ? part.Top : 0;
    const int32_t skip = part.Left - rect.Left; // output columns left of the visible part
    GdiFlush();
    // The full w and h are passed, not the visible size, so clipping leaves the scale unchanged;
    // rows outside the part are dropped in the callback.
    ResampleRows(rows, width, height, w, h, channels, [&](int32_t y, const uint8_t* row) {
        const int32_t at = rect.Top + y;
        if (at < part.Top || at >= part.Bottom)
            return;
        // In place this resolves to row `at` of the target; in the temporary section the part's
        // first row becomes row 0.
        uint8_t* out = rows24.Row(originY + at - part.Top) + ptrdiff_t { originX } * 3;
        // Grey rows hold one byte per pixel, so skip is used as it is; colour rows need it
        // tripled. With rect.Left at -20 and the part starting at 0, that is 20 or 60 bytes.
        if (channels == 1)
            WidenGreyRow(row + skip, part.Width(), out);
        else
            std::memcpy(out, row + ptrdiff_t { skip } * 3, partRow);
    });
    if (inPlace)
        return;
    TSelectObject select(dc.Get(), section.Get());
    // BitBlt honours the target's clip region, which is what makes this route right for complex
    // regions.
    CheckGDIResult(BitBlt(dest, part.Left, part.Top, part.Width(), part.Height(), dc.Get(), 0, 0, SRCCOPY) != FALSE);
}

void DrawDibResampled(HDC dest, const TRect& rect, const TDibRowLayout& layout, const uint8_t* top, ptrdiff_t stride,
    int32_t width, int32_t height)
{
    const TDibRowReader reader(layout);
    // Three-byte rows are resampled where they lie; every other layout is read one row at a time.
    const bool direct = layout.BitsPerPixel == 24;
    const size_t rowBytes = direct ? 0 : static_cast<size_t>(std::max(width, 0)) * reader.Channels();
    // Checked here because the buffer is allocated before DrawResampled gets to charge it to its
    // budget.
    if (rowBytes > PictureMemoryBudget)
        throw EInvalidGraphic(SPictureTooLarge);
    std::vector<uint8_t> row(rowBytes);
    DrawResampled(
        dest, rect, width, height, reader.Channels(),
        [&](int32_t y) -> const uint8_t* {
            // A negative stride walks back through memory: at -16, row 2 lies 32 bytes before top.
            const uint8_t* stored = top + stride * y;
            if (direct)
                return stored;
            // Each call overwrites the same buffer, so a returned row holds only until the next
            // one is requested.
            reader.Read(stored, width, row.data());
            return row.data();
        },
        rowBytes);
}

namespace {

RECT ToRECT(const TRect& rect)
{
    return { rect.Left, rect.Top, rect.Right, rect.Bottom };
}

} // namespace

void TCanvas::FillRect(const TRect& rect)
{
    TBrushHandle brush(CreateSolidBrush(ColorToRGB(m_brushColor)));
    CheckGDIResult(static_cast<bool>(brush));
    const RECT r = ToRECT(rect);
    ::FillRect(m_dc, &r, brush.Get());
}

TRect TCanvas::ClipRect() const
{
    RECT r {};
    if (GetClipBox(m_dc, &r) == ERROR)
        return {};
    return { r.left, r.top, r.right, r.bottom };
}

void TCanvas::Draw(int32_t x, int32_t y, TGraphic* graphic)
{
    if (!graphic || graphic->GetEmpty())
        return;
    // GDI uses these two colours when a monochrome bitmap is blitted to a colour DC.
    SetBkColor(m_dc, ColorToRGB(m_brushColor));
    SetTextColor(m_dc, ColorToRGB(m_fontColor));
    // Right and bottom are exclusive: a 30 x 40 graphic at (10, 20) gets the rectangle 10, 20, 40,
    // 60.
    graphic->Draw(*this, { x, y, x + graphic->GetWidth(), y + graphic->GetHeight() });
}

void TCanvas::StretchDraw(const TRect& rect, TGraphic* graphic)
{
    if (graphic)
        graphic->Draw(*this, rect);
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas& source, const TRect& sourceRect)
{
    // Colour pictures are stretched by dropping or repeating whole pixels, not by ANDing
    // neighbours together (the DC's default).
    TColorStretchMode mode(m_dc);
    // Widths or heights of opposite sign in the two rectangles mirror the copy along that axis.
    StretchBlt(m_dc, dest.Left, dest.Top, dest.Width(), dest.Height(), source.Handle(), sourceRect.Left, sourceRect.Top,
        sourceRect.Width(), sourceRect.Height(), m_copyMode);
}
