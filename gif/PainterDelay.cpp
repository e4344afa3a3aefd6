/*
 * Turns a frame's stated delay into a wait in milliseconds: NextFrameDelay clamps the delay, and
 * PlanFrameWait scales it by the speed and corrects it for the previous frame's lateness.
 */
#include "gif/PainterDelay.h"
#include <cstdlib>
#include <limits>

namespace GIFDelay {

int32_t MulDiv(int32_t a, int32_t b, int32_t c)
{
    if (c == 0)
        return -1;
    int64_t product = static_cast<int64_t>(a) * b;
    bool negative = (product < 0) != (c < 0);
    uint64_t magnitude = product < 0 ? static_cast<uint64_t>(-product) : static_cast<uint64_t>(product);
    uint64_t divisor = static_cast<uint64_t>(std::llabs(static_cast<int64_t>(c)));
    // Adding half the divisor rounds halves up, and working on magnitudes makes that away from
    // zero: 10500 / 200 gives (10500 + 100) / 200 = 53.
    uint64_t quotient = (magnitude + divisor / 2) / divisor;
    if (quotient > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return -1;
    return negative ? -static_cast<int32_t>(quotient) : static_cast<int32_t>(quotient);
}

int32_t NextFrameDelay(std::optional<int32_t> statedDelay, bool foreground)
{
    if (!statedDelay || *statedDelay <= 0)
        return DefaultFrameDelay;
    int32_t delay = *statedDelay;
    if (delay < MinFrameDelay)
        delay = MinFrameDelay;
    if (foreground && delay > MaxFrameDelay)
        delay = MaxFrameDelay;
    return delay;
}

TFrameWait PlanFrameWait(int32_t delay, uint32_t elapsedMs, int32_t lastWait, int32_t speedPercent, bool foreground)
{
    TFrameWait wait { delay, lastWait };
    if (speedPercent > 0) {
        // The previous frame's painting, handlers and the next frame's build ran beyond its wait.
        int32_t overshoot = static_cast<int32_t>(elapsedMs - static_cast<uint32_t>(lastWait));
        // With delay 10, elapsed 150, last wait 120 and speed 200, the overshoot is 30, so 120 -
        // 15 = 105 becomes 53 ms. An early call makes the overshoot negative and lengthens the
        // wait.
        wait.Delay = MulDiv(delay * DelayUnitMs - overshoot / 2, 100, speedPercent);
        wait.LastWait = wait.Delay;
    } else if (!foreground) {
        wait.Delay = -1;
    } else {
        wait.Delay = MaxFrameDelay * DelayUnitMs;
    }
    return wait;
}

} // namespace GIFDelay
