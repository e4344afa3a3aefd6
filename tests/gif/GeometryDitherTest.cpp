#include "gif/GIFDither.h"
#include "gif/GIFGeometry.h"
#include <gtest/gtest.h>
#include <utility>

TEST(FrameGeometry, MapsBothEdgesFromTheLogicalScreen)
{
    struct Case {
        int32_t left, top, width, height, screenWidth, screenHeight;
        TRect into;
        TRect expected;
    };
    const Case cases[] = {
        // A frame at (10, 20) of a 100 x 100 screen drawn at twice the size lands at (20, 40).
        { 10, 20, 30, 40, 100, 100, { 0, 0, 200, 200 }, { 20, 40, 80, 120 } },
        { 10, 20, 30, 40, 100, 100, { 5, 7, 105, 107 }, { 15, 27, 45, 67 } },
        // Rounded to nearest: 1 * 2 / 3 = 0.67 -> 1, 2 * 2 / 3 = 1.33 -> 1.
        { 1, 0, 1, 3, 3, 3, { 0, 0, 2, 2 }, { 1, 0, 1, 2 } },
        // Shrunk: neighbouring frames 0..50 and 50..100 meet at 33.
        { 0, 0, 50, 10, 100, 10, { 0, 0, 67, 10 }, { 0, 0, 34, 10 } },
        { 50, 0, 50, 10, 100, 10, { 0, 0, 67, 10 }, { 34, 0, 67, 10 } },
        // A screen without size maps to nothing.
        { 0, 0, 5, 5, 0, 10, { 3, 4, 50, 50 }, { 3, 4, 3, 4 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MapScreenRect(c.left, c.top, c.width, c.height, c.screenWidth, c.screenHeight, c.into), c.expected)
            << c.left << "," << c.top << " " << c.width << "x" << c.height;
    }
}

TEST(FrameGeometry, TilesColumnByColumnAndStickOut)
{
    using Points = std::vector<std::pair<int32_t, int32_t>>;
    auto tiles = [](int32_t left, int32_t top, int32_t stepX, int32_t stepY, TRect bounds) {
        Points points;
        ForEachTile(left, top, stepX, stepY, bounds, [&](int32_t x, int32_t y) { points.emplace_back(x, y); });
        return points;
    };
    // 100 wide from 0 into 0..250: tiles at 0, 100 and 200; the last reaches 300.
    EXPECT_EQ(tiles(0, 0, 100, 100, { 0, 0, 250, 100 }), (Points { { 0, 0 }, { 100, 0 }, { 200, 0 } }));
    EXPECT_EQ(tiles(10, 5, 100, 50, { 0, 0, 200, 60 }), (Points { { 10, 5 }, { 10, 55 }, { 110, 5 }, { 110, 55 } }));
    // A first tile beyond the rectangle draws nothing; a zero step gives one column.
    EXPECT_EQ(tiles(300, 0, 100, 100, { 0, 0, 250, 100 }), Points {});
    EXPECT_EQ(tiles(0, 0, 0, 40, { 0, 0, 250, 100 }), (Points { { 0, 0 }, { 0, 40 }, { 0, 80 } }));
}

TEST(Dither, CubeIndices)
{
    EXPECT_EQ(CubeIndex(0, 0, 0), 0);
    EXPECT_EQ(CubeIndex(255, 255, 255), 215);
    EXPECT_EQ(CubeIndex(255, 0, 0), 180);
    EXPECT_EQ(CubeIndex(0, 255, 0), 30);
    EXPECT_EQ(CubeIndex(0, 0, 255), 5);
    // Levels change at 48, 99, 150, 201 and 252.
    EXPECT_EQ(CubeLevel(47), 0);
    EXPECT_EQ(CubeLevel(48), 1);
    EXPECT_EQ(CubeLevel(98), 1);
    EXPECT_EQ(CubeLevel(99), 2);
    EXPECT_EQ(CubeLevel(251), 4);
    EXPECT_EQ(CubeLevel(252), 5);

    // Exact cube colours carry no error.
    const uint8_t colors[] = { 0, 51, 102, 153, 204, 255, 255, 255, 255 };
    const uint8_t indices[] = { 0, 1, 2, 0 };
    TDitherResult result = DitherToCube({ indices, 4, 1, colors, 3, -1 });
    EXPECT_EQ(result.Pixels, (std::vector<uint8_t> { 0 * 36 + 1 * 6 + 2, 3 * 36 + 4 * 6 + 5, 215, 8 }));
    EXPECT_TRUE(result.Mask.empty());
    EXPECT_FALSE(result.AnyTransparent);
}

TEST(Dither, ErrorDiffusion)
{
    struct Case {
        const char* name;
        int32_t width, height;
        std::vector<uint8_t> colors;
        std::vector<uint8_t> indices;
        int32_t transparent;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        // Flat grey 25 (level 0, error 25 each): the error piles up until the middle pixel of the
        // second row reaches level 1 (value 51, index 43).
        { "flat grey", 3, 2, { 25, 25, 25 }, { 0, 0, 0, 0, 0, 0 }, -1, { 0, 0, 0, 0, 43, 0 } },
        // The second row runs right to left, so the error of its last pixel (30) goes to its first
        // (40 + 13 reaches level 1); left to right it would fall off the edge.
        { "serpentine", 2, 2, { 0, 0, 0, 30, 30, 30, 40, 40, 40 }, { 0, 0, 2, 1 }, -1, { 0, 0, 43, 0 } },
        // A transparent pixel passes no error on: its neighbour stays at level 0 (40 + 17 would not).
        { "transparent gives none", 2, 1, { 40, 40, 40 }, { 1, 0 }, 1, { 0, 0 } },
        // ... and takes none: it keeps the cube colour of its own entry.
        { "transparent takes none", 2, 1, { 40, 40, 40, 40, 40, 40 }, { 0, 1 }, 1, { 0, 0 } },
        // Error goes 7/16 ahead: 40 -> 17 ahead makes 57 (level 1) for an opaque neighbour.
        { "opaque neighbour", 2, 1, { 40, 40, 40 }, { 0, 0 }, -1, { 0, 43 } },
    };
    for (const Case& c : cases) {
        TDitherResult result = DitherToCube({ c.indices.data(), c.width, c.height, c.colors.data(),
            static_cast<int32_t>(c.colors.size() / 3), c.transparent });
        EXPECT_EQ(result.Pixels, c.expected) << c.name;
    }
}

TEST(Dither, TransparentPixelsAreMarkedInTheMask)
{
    // 17 pixels wide: mask rows of 4 bytes, leftmost pixel in the top bit.
    std::vector<uint8_t> indices(17 * 2, 0);
    indices[0] = 1;
    indices[9] = 1;
    indices[17 + 16] = 1;
    const uint8_t colors[] = { 0, 0, 0, 255, 255, 255 };
    TDitherResult result = DitherToCube({ indices.data(), 17, 2, colors, 2, 1 });
    EXPECT_TRUE(result.AnyTransparent);
    EXPECT_EQ(result.Mask, (std::vector<uint8_t> { 0x80, 0x40, 0, 0, 0, 0, 0x80, 0 }));

    TDitherResult none = DitherToCube({ indices.data(), 17, 2, colors, 2, 7 });
    EXPECT_FALSE(none.AnyTransparent);
    EXPECT_EQ(none.Mask, std::vector<uint8_t>(8, 0));
}
