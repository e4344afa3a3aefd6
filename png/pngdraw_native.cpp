// Natively there is no GDI: pictures load and blend into memory, but nothing draws or holds a
// palette.
#include "png/pngimage.h"

void TPNGPaletteHandle::Reset(HPALETTE handle)
{
    m_handle = handle;
}

HPALETTE CreatePaletteFromColors(const RGBQUAD (&)[256])
{
    return nullptr;
}

COLORREF ColorValueToRGB(TColor color)
{
    return color & 0x00FFFFFF;
}

void TPNGObject::Draw(TCanvas&, const TRect&) { }

void TPNGObject::DrawBlended(HDC, const TRect&) const { }

void DrawKeyed(HDC, const uint8_t*, const TDibInfo&, COLORREF, const TRect&) { }
