/*
 * Scales a non-square picture's longer side to the matching frame side, shrinks whatever still
 * overflows, then centres the result.
 */
#include "plugin/FitGeometry.h"

namespace {

// value x numerator / denominator, truncated toward zero, without overflow for 32-bit inputs.
int64_t MulDivTrunc(int64_t value, int64_t numerator, int64_t denominator)
{
    return denominator == 0 ? 0 : value * numerator / denominator;
}

} // namespace

TRect ScaleRect(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    int64_t w = gw;
    int64_t h = gh;
    if (gw > gh) {
        w = MulDivTrunc(gw, W, gw);
        h = MulDivTrunc(gh, W, gw);
    } else if (gw < gh) {
        w = MulDivTrunc(gw, H, gh);
        h = MulDivTrunc(gh, H, gh);
    }
    if (w > W) {
        const int64_t old = w;
        // w is overwritten first, so h needs the saved width as its divisor.
        w = MulDivTrunc(w, W, old);
        h = MulDivTrunc(h, W, old);
    }
    // A 400 x 300 picture in a 200 x 100 frame arrives as 200 x 150 and leaves as 133 x 100.
    if (h > H) {
        const int64_t old = h;
        w = MulDivTrunc(w, H, old);
        h = MulDivTrunc(h, H, old);
    }
    const int64_t x = (W - w) / 2;
    const int64_t y = (H - h) / 2;
    return { static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
        static_cast<int32_t>(y + h) };
}
