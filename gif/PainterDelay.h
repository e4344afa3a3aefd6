#pragma once
// The frame-delay arithmetic of the animation painter, free of clocks and threads.
#include <cstdint>
#include <optional>

namespace GIFDelay {

// A GIF states delays in hundredths of a second; the painter plays them at 12 ms each, so nominal
// playback runs at 10/12 of the stated speed.
constexpr int32_t DelayUnitMs = 12;
// Hundredths waited after a frame without a graphic control extension or with delay 0.
constexpr int32_t DefaultFrameDelay = 10;
// Stated delays below this are raised to it.
constexpr int32_t MinFrameDelay = 3;
// A foreground painter lowers longer delays to this, and waits this long when the speed is 0 or less.
constexpr int32_t MaxFrameDelay = 1000;

// Windows' MulDiv: a * b / c in 64 bits, rounded to nearest with halves away from zero; -1 when c
// is 0 or the result does not fit in 32 bits.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// The delay in hundredths that follows a frame; statedDelay is the frame's graphic control
// extension delay, or none when the frame has no such extension.
int32_t NextFrameDelay(std::optional<int32_t> statedDelay, bool foreground);

struct TFrameWait {
    // Milliseconds to wait: -1 waits without end (a paused background play); 0 or less otherwise
    // means no wait.
    int32_t Delay = 0;
    // The wait the next overshoot is measured against.
    int32_t LastWait = 0;
};

// The wait before a frame. delay is the pending delay in hundredths (above 0); elapsedMs the time
// since the previous wait began (the clock's wrap-around difference); lastWait that wait's planned
// length. Half of the previous frame's overshoot beyond its own wait is taken off this one.
TFrameWait PlanFrameWait(int32_t delay, uint32_t elapsedMs, int32_t lastWait, int32_t speedPercent, bool foreground);

} // namespace GIFDelay
