#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "platform/SystemError.h"
#include <cstring>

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
    if (!bitmap || GetObject(bitmap, sizeof section, &section) != sizeof section || !section.dsBm.bmBits
        || section.dsBm.bmBitsPixel < 24 || section.dsBmih.biCompression != BI_RGB)
        return false;
    POINT origin {};
    if (GetMapMode(dc) != MM_TEXT || GetGraphicsMode(dc) != GM_COMPATIBLE || !GetViewportOrgEx(dc, &origin)
        || origin.x != 0 || origin.y != 0 || !GetWindowOrgEx(dc, &origin) || origin.x != 0 || origin.y != 0)
        return false;
    const int32_t height = section.dsBm.bmHeight;
    const auto stride = static_cast<ptrdiff_t>(section.dsBm.bmWidthBytes);
    auto* bits = static_cast<uint8_t*>(section.dsBm.bmBits);
    rows = { bits, stride, section.dsBm.bmWidth, height, section.dsBm.bmBitsPixel };
    if (height <= 1 || section.dsBm.bmWidth <= 0)
        return height > 0;
    // The header the system reports does not tell a top-down section from a bottom-up one: the
    // first pixel of the first and of the last row in memory are marked apart for a moment and the
    // top-left pixel is read back through GDI.
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 1;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* probeBits = nullptr;
    TMemoryDC probe(CreateCompatibleDC(dc));
    TBitmapHandle probeBitmap(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &probeBits, nullptr, 0));
    if (!probe || !probeBitmap || !probeBits)
        return false;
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
    std::memcpy(first, savedFirst, 3);
    std::memcpy(last, savedLast, 3);
    const uint32_t topLeft = *static_cast<const uint32_t*>(probeBits) & 0xFFFFFF;
    if (!copied || (topLeft != 0 && topLeft != 0xFFFFFF))
        return false;
    if (topLeft == 0xFFFFFF)
        rows = { last, -stride, section.dsBm.bmWidth, height, section.dsBm.bmBitsPixel };
    return true;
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
    SetBkColor(m_dc, ColorToRGB(m_brushColor));
    SetTextColor(m_dc, ColorToRGB(m_fontColor));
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
    StretchBlt(m_dc, dest.Left, dest.Top, dest.Width(), dest.Height(), source.Handle(), sourceRect.Left, sourceRect.Top,
        sourceRect.Width(), sourceRect.Height(), m_copyMode);
}
