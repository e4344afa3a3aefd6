/*
 * Converts a frame's position from logical-screen units to target units by integer proportion,
 * keeping no state.
 */
#include "gif/GIFGeometry.h"
#include "gif/PainterDelay.h"

TRect MapScreenRect(int32_t frameLeft, int32_t frameTop, int32_t frameWidth, int32_t frameHeight, int32_t screenWidth,
    int32_t screenHeight, const TRect& rect)
{
    // Screen sizes are the divisors below, so zero or negative ones leave early.
    if (screenWidth <= 0 || screenHeight <= 0)
        return { rect.Left, rect.Top, rect.Left, rect.Top };
    using GIFDelay::MulDiv;
    const int32_t dw = rect.Width();
    const int32_t dh = rect.Height();
    // Screen width 100, rect 10 to 210: a frame at 25, 50 wide, spans 60 to 160.
    return {
        rect.Left + MulDiv(frameLeft, dw, screenWidth),
        rect.Top + MulDiv(frameTop, dh, screenHeight),
        rect.Left + MulDiv(frameLeft + frameWidth, dw, screenWidth),
        rect.Top + MulDiv(frameTop + frameHeight, dh, screenHeight),
    };
}
