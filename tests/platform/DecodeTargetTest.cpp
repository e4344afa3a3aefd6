// What a picture must decode to be drawn where its target puts it: pure arithmetic.
#include "platform/Graphic.h"
#include <gtest/gtest.h>

namespace {

// Placement callbacks take the picture's size, then the frame's, and give the rectangle the
// picture fills in frame coordinates; this one ignores the picture's size.
TRect Stretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect AtOrigin(int32_t gw, int32_t gh, int32_t, int32_t)
{
    return { 0, 0, gw, gh };
}

TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    // Right and bottom add the full size to the same truncated left and top, so an odd difference
    // never changes the size: 1001 in 200 gives -801 / 2 = -400, and 601 on the right.
    return { (W - gw) / 2, (H - gh) / 2, (W - gw) / 2 + gw, (H - gh) / 2 + gh };
}

struct TCase {
    // Becomes part of the generated test's name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* Name;
    TDecodeTarget Target;
    int32_t Gw, Gh;
    TDecodedPart Expected;
};

// Each side is limited separately: 1000 x 3000 stretched to 1280 x 720 keeps its 1000 columns but
// shrinks to 720 rows.
const TCase kCases[] = {
    { "NoTargetIsWhole", {}, 4000, 3000, { { 0, 0, 4000, 3000 }, 4000, 3000 } },
    { "StretchShrinksEachSide", { &Stretched, 200, 150 }, 4000, 3000, { { 0, 0, 4000, 3000 }, 200, 150 } },
    { "StretchNeverEnlarges", { &Stretched, 1280, 720 }, 1000, 3000, { { 0, 0, 1000, 3000 }, 1000, 720 } },
    { "NoneKeepsWhatShows", { &AtOrigin, 200, 150 }, 4000, 3000, { { 0, 0, 200, 150 }, 200, 150 } },
    { "NoneOfASmallPictureIsWhole", { &AtOrigin, 200, 150 }, 100, 80, { { 0, 0, 100, 80 }, 100, 80 } },
    { "NoneCropsOnlyTheLongSide", { &AtOrigin, 200, 150 }, 100, 3000, { { 0, 0, 100, 150 }, 100, 150 } },
    { "CenterKeepsTheMiddle", { &Centred, 200, 150 }, 1001, 300, { { 400, 75, 600, 225 }, 200, 150 } },
    { "AFrameWithoutAreaIsWhole", { &Stretched, 0, 150 }, 400, 300, { { 0, 0, 400, 300 }, 400, 300 } },
};

class DecodeTarget : public testing::TestWithParam<TCase> { };

TEST_P(DecodeTarget, DecodesOnlyWhatTheDrawingNeeds)
{
    const TCase& c = GetParam();
    EXPECT_EQ(PartToDecode(c.Target, c.Gw, c.Gh), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTarget, testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.Name); });

TEST(DecodedPart, ServesWhatItHoldsAsFinelyAndNoMore)
{
    const TDecodedPart shrunk { { 0, 0, 4000, 3000 }, 1280, 960 };
    EXPECT_TRUE(PartServes(shrunk, shrunk));
    EXPECT_TRUE(PartServes(shrunk, { { 0, 0, 4000, 3000 }, 200, 150 })); // a smaller frame reuses it
    EXPECT_FALSE(PartServes(shrunk, { { 0, 0, 4000, 3000 }, 1281, 960 })); // a larger one does not
    // The shrunk copy holds only 64 x 48 pixels for this window, since 1280 / 4000 = 0.32.
    EXPECT_FALSE(PartServes(shrunk, { { 0, 0, 200, 150 }, 200, 150 })); // nor one at its own size
    const TDecodedPart corner { { 0, 0, 200, 150 }, 200, 150 };
    EXPECT_TRUE(PartServes(corner, { { 10, 10, 100, 100 }, 90, 90 }));
    // One column past the held window is enough to refuse.
    EXPECT_FALSE(PartServes(corner, { { 0, 0, 201, 150 }, 201, 150 }));
    EXPECT_TRUE(PartServes(WholePart(400, 300), corner));
}

TEST(DecodedPart, ItsWindowLandsWhereThePictureDrawsIt)
{
    // At the picture's own size the window lands exactly; drawn larger, in proportion.
    const TDecodedPart part { { 400, 75, 600, 225 }, 200, 150 };
    EXPECT_EQ(WindowDestination(part, 1001, 300, { -400, -75, 601, 225 }), (TRect { 0, 0, 200, 150 }));
    EXPECT_EQ(WindowDestination(WholePart(50, 40), 50, 40, { 5, 6, 105, 86 }), (TRect { 5, 6, 105, 86 }));
    // Drawn at twice its size, rows 10 to 20 land on 20 to 40.
    EXPECT_EQ(WindowDestination({ { 0, 10, 50, 20 }, 50, 10 }, 50, 40, { 0, 0, 100, 80 }), (TRect { 0, 20, 100, 40 }));
}

} // namespace
