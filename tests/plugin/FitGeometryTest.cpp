/*
 * Checks the integer arithmetic that fits and centres a picture in a frame, with expected values
 * that pin down the rounding.
 */
#include "plugin/FitGeometry.h"
#include <gtest/gtest.h>

TEST(FitGeometry, ScaleFillsTheFrameExactly)
{
    struct Case {
        int32_t gw, gh, W, H;
        TRect expected;
    };
    // 10x20 in 200x50 becomes 25x50; (200 - 25) / 2 gives left 87, right 112. Smaller pictures
    // keep their size, and extreme shapes may collapse to zero width or height.
    const Case cases[] = {
        { 300, 150, 200, 200, { 0, 50, 200, 150 } },
        { 150, 300, 200, 200, { 50, 0, 150, 200 } },
        { 300, 150, 200, 50, { 50, 0, 150, 50 } },
        { 640, 480, 320, 240, { 0, 0, 320, 240 } },
        { 100, 100, 200, 200, { 50, 50, 150, 150 } },
        { 400, 400, 200, 100, { 50, 0, 150, 100 } },
        { 10, 20, 200, 50, { 87, 0, 112, 50 } },
        { 0, 0, 200, 100, { 100, 50, 100, 50 } },
        { 1, 30000, 7, 3, { 3, 0, 3, 3 } },
        { 2000000000, 3, 1920, 1080, { 0, 540, 1920, 540 } },
    };
    for (const Case& c : cases) {
        const TRect r = ScaleRect(c.gw, c.gh, c.W, c.H);
        EXPECT_EQ(r, c.expected) << c.gw << "x" << c.gh << " in " << c.W << "x" << c.H << " gave (" << r.Left << ", "
                                 << r.Top << ", " << r.Right << ", " << r.Bottom << ")";
    }
}

TEST(FitGeometry, CenterHalvesTowardZero)
{
    // -11 / 2 is cut to -5; rounding down would give -6.
    EXPECT_EQ(CenterOffset(100, 111), -5);
    EXPECT_EQ(CenterOffset(100, 110), -5);
    EXPECT_EQ(CenterOffset(100, 91), 4);
}
