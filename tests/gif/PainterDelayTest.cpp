#include "gif/PainterDelay.h"
#include <gtest/gtest.h>

using namespace GIFDelay;

TEST(PainterDelay, MulDivRoundsHalvesAwayFromZero)
{
    struct Case {
        int32_t a, b, c, expected;
    };
    constexpr Case cases[] = {
        { 7, 1, 2, 4 }, // 3.5
        { -7, 1, 2, -4 }, { 7, 1, -2, -4 }, { 5, 1, 3, 2 }, // 1.67
        { 4, 1, 3, 1 }, // 1.33
        { 1000000, 1000000, 1000, 1000000000 }, // the product needs 64 bits
        { 1, 1, 0, -1 }, { 0x7FFFFFFF, 2, 1, -1 }, // does not fit
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
}

TEST(PainterDelay, NextFrameDelayFromTheStatedDelay)
{
    struct Case {
        std::optional<int32_t> stated;
        bool foreground;
        int32_t expected;
    };
    const Case cases[] = {
        { std::nullopt, false, 10 },
        { 0, false, 10 },
        { 0, true, 10 },
        { 1, false, 3 },
        { 2, true, 3 },
        { 3, false, 3 },
        { 7, false, 7 },
        { 1000, true, 1000 },
        { 5000, false, 5000 },
        { 5000, true, 1000 },
        { 65535, true, 1000 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextFrameDelay(c.stated, c.foreground), c.expected)
            << (c.stated ? *c.stated : -1) << (c.foreground ? " foreground" : " background");
}

TEST(PainterDelay, WaitsAtTheNominalSpeedAndScaledBySpeed)
{
    struct Case {
        std::optional<int32_t> stated;
        bool foreground;
        int32_t speed;
        int32_t expectedMs;
    };
    const Case cases[] = {
        { std::nullopt, false, 100, 120 }, { 0, false, 100, 120 }, { 1, false, 100, 36 }, { 2, true, 100, 36 },
        { 5000, false, 100, 60000 }, { 5000, true, 100, 12000 }, { 10, false, 200, 60 }, { 10, false, 50, 240 },
        { 3, true, 200, 18 }, { 5, false, 300, 20 }, { 1, false, 7, 514 }, // 3600 / 7 = 514.29
    };
    for (const Case& c : cases) {
        int32_t delay = NextFrameDelay(c.stated, c.foreground);
        TFrameWait wait = PlanFrameWait(delay, 0, 0, c.speed, c.foreground);
        EXPECT_EQ(wait.Delay, c.expectedMs) << (c.stated ? *c.stated : -1) << " at " << c.speed << "%";
        EXPECT_EQ(wait.LastWait, wait.Delay);
    }
}

TEST(PainterDelay, HalfTheOvershootIsTakenOff)
{
    struct Case {
        int32_t delay;
        uint32_t elapsed;
        int32_t lastWait;
        int32_t speed;
        int32_t expectedMs;
    };
    constexpr Case cases[] = {
        { 10, 0, 0, 100, 120 }, { 10, 41, 0, 100, 100 }, // 41 / 2 = 20
        { 10, 160, 120, 100, 100 }, // 40 ms beyond the 120 ms wait
        { 10, 161, 120, 100, 100 }, // 41 / 2 truncates
        { 10, 160, 120, 200, 50 }, // (120 - 20) * 100 / 200
        { 10, 120, 121, 100, 120 }, // -1 / 2 truncates toward zero
        { 10, 100, 130, 100, 135 }, // a wait that ended early gives some back
        { 3, 200, 0, 100, -64 }, // late enough that no wait is left
        { 10, 0x2Cu - 0xFFFFFFF0u, 0, 100, 90 }, // the clock wrapped around: 60 ms
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlanFrameWait(c.delay, c.elapsed, c.lastWait, c.speed, false).Delay, c.expectedMs)
            << c.delay << " after " << c.elapsed << " ms, last wait " << c.lastWait;
}

TEST(PainterDelay, SpeedZeroOrBelow)
{
    // A background play pauses for good at 0 (and a negative speed never waits, which the play
    // loop decides from the speed, not from this delay); a foreground play waits the longest
    // delay instead, whatever the frame states.
    for (int32_t speed : { 0, -1, -100 }) {
        TFrameWait background = PlanFrameWait(10, 500, 120, speed, false);
        EXPECT_EQ(background.Delay, -1) << speed;
        EXPECT_EQ(background.LastWait, 120) << speed;
        TFrameWait foreground = PlanFrameWait(3, 500, 120, speed, true);
        EXPECT_EQ(foreground.Delay, 12000) << speed;
        EXPECT_EQ(foreground.LastWait, 120) << speed;
    }
}
