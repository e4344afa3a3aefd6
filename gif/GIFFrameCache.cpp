// The parts of the frame and image caches that need no GDI: dropping them, and the dither choice.
#include "gif/GIFImage.h"

bool LowColorDisplay = false;

void TGIFSubImage::DropFrameBitmap()
{
    auto lock = LockCaches(OwnerImage);
    FrameBitmap.reset();
}

void TGIFSubImage::DropMask()
{
    auto lock = LockCaches(OwnerImage);
    TransparencyMask.reset();
    MaskPending = true;
}

void TGIFImage::DropCompositeBitmap()
{
    auto lock = LockCaches(this);
    StopActivePainter();
    CompositeBitmap.reset();
}

bool TGIFImage::WantsDither() const
{
    return (DrawFlags & dfDither) && (!(DrawFlags & dfDitherOnLowColor) || LowColorDisplay);
}
