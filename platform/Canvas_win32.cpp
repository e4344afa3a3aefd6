#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "platform/SystemError.h"

COLORREF ColorToRGB(TColor color)
{
    // A set top bit marks a system colour whose number is the lowest byte; every other kind byte
    // goes to GDI unchanged.
    if (color & 0x80000000u)
        return GetSysColor(static_cast<int>(color & 0xFF));
    return color;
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
