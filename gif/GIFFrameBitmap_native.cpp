// Without GDI there are no bitmaps, masks or palettes: nothing ever creates one natively, so the
// owners have nothing to free and the palette operations only keep the handle slots consistent.
#include "gif/GIFImage.h"

void TGIFGdiDeleter::operator()(void*) const { }
void TGIFBitmapDeleter::operator()(TBitmap*) const { }

HPALETTE TGIFImage::GetPalette() const
{
    return GlobalPaletteHandle.get();
}

void TGIFImage::SetPalette(HPALETTE palette)
{
    auto lock = LockCaches(this);
    GlobalPaletteHandle.reset(palette);
}

void TGIFSubImage::ReplaceFramePalette(HPALETTE palette)
{
    auto lock = LockCaches(OwnerImage);
    LocalPaletteHandle.reset(palette);
}

void TGIFImage::Draw(TCanvas&, const TRect&) { }
