// The still path of TGIFImage::Draw: frames drawn through their masks, stretched, mapped into
// the rectangle and tiled, the pinned frame, and the dithered frame bitmaps.
#include "gif/GIFDither.h"
#include "platform/Thread.h"
#include "tests/gif/GifDrawSupport.h"
#include <gtest/gtest.h>

namespace {

// 4 x 2 with index 3 transparent.
TTestGif TransparentStill()
{
    TTestFrame frame;
    frame.Width = 4;
    frame.Height = 2;
    frame.Pixels = { 0, 3, 1, 2, 3, 0, 0, 3 };
    frame.Transparent = 3;
    return { 4, 2, TestColors, 0, { frame } };
}

} // namespace

TEST(GifDraw, TransparentPixelsKeepTheCanvas)
{
    struct Case {
        const char* name;
        TRect rect;
    };
    // At its own size MaskBlt does the work on the NT family; stretched, the composed way.
    const Case cases[] = {
        { "own size", { 1, 1, 5, 3 } },
        { "twice the size", { 0, 0, 8, 4 } },
        { "three times, offset", { 2, 1, 14, 7 } },
    };
    const TTestGif gif = TransparentStill();
    for (const Case& c : cases) {
        auto image = LoadGif(gif);
        TTarget target(16, 8);
        if (c.rect.Width() == 4)
            target.Canvas().Draw(c.rect.Left, c.rect.Top, image.get());
        else
            target.Canvas().StretchDraw(c.rect, image.get());
        const int scale = c.rect.Width() / 4;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) {
                COLORREF expected = Grey;
                if (x >= c.rect.Left && x < c.rect.Right && y >= c.rect.Top && y < c.rect.Bottom) {
                    const uint8_t index
                        = gif.Frames[0].Pixels[((y - c.rect.Top) / scale) * 4 + (x - c.rect.Left) / scale];
                    expected = index == 3 ? Grey : TestColorRefs[index];
                }
                ASSERT_EQ(target.Pixel(x, y), expected) << c.name << " at " << x << "," << y;
            }
        }
        // A still picture starts no painter.
        EXPECT_EQ(image->ActivePainter, nullptr);
        EXPECT_TRUE(TLockedList(image->PainterList)->empty());
    }
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
}

TEST(GifDraw, FrameIsMappedFromTheLogicalScreen)
{
    // A frame at (10, 20) in a 100 x 100 screen drawn into (0, 0, 200, 200) lands at (20, 40) at
    // twice its size; with a transparent pixel it goes through the mask, without one it is plain.
    for (bool transparent : { false, true }) {
        TTestFrame frame = SolidFrame(10, 20, 30, 40, 0);
        if (transparent) {
            frame.Pixels[0] = 3;
            frame.Transparent = 3;
        }
        auto image = LoadGif({ 100, 100, TestColors, 0, { frame } });
        TTarget target(220, 220);
        target.Canvas().StretchDraw({ 0, 0, 200, 200 }, image.get());
        EXPECT_EQ(target.Pixel(20, 40), transparent ? Grey : Red) << transparent;
        EXPECT_EQ(target.Pixel(22, 40), Red) << transparent;
        EXPECT_EQ(target.Pixel(79, 119), Red) << transparent;
        EXPECT_EQ(target.Pixel(19, 60), Grey) << transparent;
        EXPECT_EQ(target.Pixel(50, 39), Grey) << transparent;
        EXPECT_EQ(target.Pixel(80, 100), Grey) << transparent;
        EXPECT_EQ(target.Pixel(50, 120), Grey) << transparent;
    }
}

TEST(GifDraw, TiledFromTheCornerAndStickingOut)
{
    // A 10 x 10 screen covered by its frame, with (0, 0) transparent, tiled into (0, 0, 25, 10):
    // tiles at 0, 10 and 20, the last reaching 30.
    TTestFrame frame = SolidFrame(0, 0, 10, 10, 0);
    frame.Pixels[0] = 3;
    frame.Transparent = 3;
    for (bool masked : { true, false }) {
        auto image = LoadGif({ 10, 10, TestColors, 0, { frame } });
        image->DrawFlags |= dfTiled;
        if (!masked)
            image->DrawFlags &= ~dfMasked;
        TTarget target(40, 20);
        target.Canvas().StretchDraw({ 0, 0, 25, 10 }, image.get());
        const COLORREF hole = masked ? Grey : White;
        EXPECT_EQ(target.Pixel(0, 0), hole) << masked;
        EXPECT_EQ(target.Pixel(10, 0), hole) << masked;
        EXPECT_EQ(target.Pixel(20, 0), hole) << masked;
        EXPECT_EQ(target.Pixel(11, 0), Red) << masked;
        EXPECT_EQ(target.Pixel(29, 9), Red) << masked;
        EXPECT_EQ(target.Pixel(30, 5), Grey) << masked;
        EXPECT_EQ(target.Pixel(5, 10), Grey) << masked;
    }

    // A frame smaller than the screen keeps its place in every repetition.
    auto small = LoadGif({ 10, 10, TestColors, 0, { SolidFrame(2, 3, 2, 2, 1) } });
    small->DrawFlags |= dfTiled;
    TTarget target(30, 10);
    target.Canvas().StretchDraw({ 0, 0, 30, 10 }, small.get());
    for (int tile = 0; tile < 3; ++tile) {
        EXPECT_EQ(target.Pixel(tile * 10 + 2, 3), Green) << tile;
        EXPECT_EQ(target.Pixel(tile * 10 + 3, 4), Green) << tile;
        EXPECT_EQ(target.Pixel(tile * 10 + 4, 4), Grey) << tile;
        EXPECT_EQ(target.Pixel(tile * 10 + 1, 3), Grey) << tile;
    }
}

TEST(GifDraw, PinnedFrameWhileNotAnimating)
{
    TTestGif gif { 4, 4, TestColors, 0, {} };
    for (uint8_t i = 0; i < 5; ++i)
        gif.Frames.push_back(SolidFrame(0, 0, 4, 4, i));
    struct Case {
        int32_t pinned;
        COLORREF expected;
    };
    for (Case c : { Case { 2, Blue }, Case { 4, TestColorRefs[4] }, Case { 5, Red }, Case { -1, Red } }) {
        auto image = LoadGif(gif);
        image->DrawFlags &= ~dfPlayFrames;
        image->PinnedFrame = c.pinned;
        TTarget target(4, 4);
        target.Canvas().Draw(0, 0, image.get());
        EXPECT_EQ(target.Pixel(1, 1), c.expected) << c.pinned;
        EXPECT_EQ(image->ActivePainter, nullptr);
    }
}

TEST(GifDraw, DitheredFrameBitmapUsesTheCube)
{
    // The cube indices come from the dither arithmetic (tested on its own); here they must reach
    // the bitmap row by row with the cube as colour table, and the transparent pixel the mask.
    TTestFrame frame = SolidFrame(0, 0, 5, 3, 0);
    frame.Pixels = { 0, 0, 1, 2, 0, 2, 0, 0, 2, 1, 0, 0, 2, 0, 0 };
    frame.Transparent = 1;
    const std::vector<uint8_t> colors = { 25, 25, 25, 200, 0, 0, 90, 160, 230, 0, 0, 0 };
    auto image = LoadGif({ 5, 3, colors, 0, { frame } });
    image->DrawFlags = (image->DrawFlags | dfDither) & ~dfDitherOnLowColor;
    ASSERT_TRUE(image->WantsDither());
    const COLORREF canvas = RGB(1, 2, 3);
    EXPECT_EQ(GetPaletteEntries(image->Frame(0)->FramePalette(), 0, 0, nullptr), 216u);
    TTarget target(5, 3, canvas);
    target.Canvas().Draw(0, 0, image.get());

    const TDitherResult expected = DitherToCube({ frame.Pixels.data(), 5, 3, colors.data(), 4, 1 });
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const int i = expected.Pixels[y * 5 + x];
            const COLORREF cube = RGB(51 * (i / 36), 51 * (i / 6 % 6), 51 * (i % 6));
            EXPECT_EQ(target.Pixel(x, y), frame.Pixels[y * 5 + x] == 1 ? canvas : cube) << x << "," << y;
        }
    }
}

TEST(GifDraw, BuildFailurePassesThroughDraw)
{
    // Neither a global nor a local colour table: the first build fails, on the first Draw.
    TTestGif gif = TransparentStill();
    gif.GlobalColors.clear();
    auto image = LoadGif(gif);
    TTarget target(4, 2);
    EXPECT_THROW(target.Canvas().Draw(0, 0, image.get()), GIFException);
    EXPECT_FALSE(image->DrawBusy);
    EXPECT_EQ(target.Pixel(0, 0), Grey);
}

TEST(GifDraw, NothingToShowDrawsNothing)
{
    // Loaded without an error, yet without a frame to show: the draw draws nothing, without an
    // error, and starts no painter; what the canvas held shows.
    using gifbuild::GifBuilder;
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        bool Still; // drawn with dfPlayFrames cleared and frame 1 pinned
    };
    const Case cases[] = {
        { "no frame at all", GifBuilder().Header(4, 2).Trailer().Bytes, false },
        { "only extensions", GifBuilder().Header(4, 2).Comment("nothing else").Trailer().Bytes, false },
        { "frames of a screen without area", GifBuilder().Header(0, 0).Image(0, 0, {}).Image(0, 0, {}).Trailer().Bytes,
            false },
        { "the pinned frame has no image",
            GifBuilder().Header(4, 2).Image(4, 2, std::vector<uint8_t>(8, 1)).Comment("last").Trailer().Bytes, true },
    };
    for (const Case& c : cases) {
        auto image = std::make_unique<TGIFImage>();
        TMemoryStream stream(c.Bytes);
        ASSERT_NO_THROW(image->LoadFromStream(stream)) << c.Name;
        if (c.Still) {
            image->DrawFlags &= ~dfPlayFrames;
            image->PinnedFrame = 1;
        }
        TTarget target(4, 2);
        EXPECT_NO_THROW(target.Canvas().StretchDraw({ 0, 0, 4, 2 }, image.get())) << c.Name;
        EXPECT_FALSE(image->DrawBusy) << c.Name;
        EXPECT_EQ(image->ActivePainter, nullptr) << c.Name;
        EXPECT_EQ(target.Pixel(0, 0), Grey) << c.Name;
    }
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
}
