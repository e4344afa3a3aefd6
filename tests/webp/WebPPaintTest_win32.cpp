// WebP pictures painted through the real DLL over a coloured background: libwebp's own decode
// composed over the background at the picture's size, and at any other size the same pixels as
// libwebp's decode saved as PNG (with alpha) or BMP (opaque) and painted the same way; the first
// frame of an animation; and the fallback for every damaged file.
#include "platform/Stream.h"
#include "tests/plugin/PicturePaint.h"
#include "tests/webp/WebPFixtures.h"
#include "webp/WebPImage.h"
#include <gtest/gtest.h>

using namespace webptest;
using namespace picturepaint;

namespace {

struct WebPPaint : TPicturePaint {
    WebPPaint()
        : TPicturePaint("dt2vis-webppaint")
    {
    }
};

struct TKind {
    const char* Name;
    TCoding Coding;
    bool Alpha;
    int Tolerance;
};
constexpr TKind kKinds[] = {
    { "lossy opaque", TCoding::Lossy, false, 1 },
    { "lossless opaque", TCoding::Lossless, false, 0 },
    { "lossy with alpha", TCoding::Lossy, true, 1 },
    { "lossless with alpha", TCoding::Lossless, true, 0 },
};

struct TFrame {
    const char* Fit;
    int32_t Width;
    int32_t Height;
};
// Enlarged and shrunk, with and without keeping the shape; at its own size in a smaller frame,
// which decodes only the part that shows (Center's at odd offsets).
constexpr TFrame kFrames[] = { { "None", 60, 40 }, { "Stretch", 83, 51 }, { "Stretch", 20, 15 }, { "Scale", 90, 60 },
    { "Scale", 25, 25 }, { "None", 25, 15 }, { "Center", 22, 11 }, { "Tile", 30, 17 } };

TEST_F(WebPPaint, EveryKindMatchesLibwebpsDecodeInEveryFit)
{
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        const Bytes webp = Encode(Drawing(37, 22, kind.Alpha), kind.Coding, kind.Alpha);
        const TRgba decoded = ReferenceDecode(webp);
        const std::string file = Write("picture.webp", webp);
        const std::string same = WriteSamePixels(decoded, kind.Alpha);
        for (const TFrame& frame : kFrames) {
            SCOPED_TRACE(
                std::string(frame.Fit) + " " + std::to_string(frame.Width) + "x" + std::to_string(frame.Height));
            auto painted = Paint(file, frame.Fit, frame.Width, frame.Height);
            if (std::string(frame.Fit) == "None") {
                EXPECT_LE(LargestDifferenceFromComposed(*painted, decoded, frame.Width, frame.Height), kind.Tolerance);
            }
            auto reference = Paint(same, frame.Fit, frame.Width, frame.Height);
            // A picture drawn smaller comes out of libwebp's rescaler, an area average too, but
            // its sums are rounded in other places.
            const bool shrinks = frame.Width < decoded.Width || frame.Height < decoded.Height;
            EXPECT_LE(painted->LargestDifference(*reference), std::max(kind.Tolerance, shrinks ? 2 : 0));
        }
    }
}

// A large picture drawn smaller is decoded at (lossy: twice) the drawn size, and shows what its
// full decode shrunk by area shows, within a tolerance measured here (lossless: mean 0.02 to 0.06,
// at most 3 apart; lossy: mean 0.8 to 2.3, at most 21).
TEST_F(WebPPaint, ALargePictureDrawnSmallerIsDecodedSmallAndMatchesTheFullShrink)
{
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        const Bytes webp = Encode(Drawing(640, 480, kind.Alpha), kind.Coding, kind.Alpha);
        const std::string file = Write("large.webp", webp);
        const std::string same = WriteSamePixels(ReferenceDecode(webp), kind.Alpha);
        for (const TFrame& frame : { TFrame { "Stretch", 150, 100 }, TFrame { "Scale", 200, 150 } }) {
            SCOPED_TRACE(frame.Fit);
            auto painted = Paint(file, frame.Fit, frame.Width, frame.Height);
            auto reference = Paint(same, frame.Fit, frame.Width, frame.Height);
            const double mean = painted->MeanDifference(*reference);
            const int largest = painted->LargestDifference(*reference);
            std::printf("%s %s %dx%d: mean difference %.3f, largest %d\n", kind.Name, frame.Fit, frame.Width,
                frame.Height, mean, largest);
            // Lossy colour is averaged before it is turned into RGB, and this picture's colour
            // changes hard every 8 pixels: the worst case for it.
            EXPECT_LT(mean, kind.Coding == TCoding::Lossy ? 2.5 : 0.25);
            EXPECT_LE(largest, kind.Coding == TCoding::Lossy ? 24 : 3);
        }
        TWebPImage image;
        image.SetDecodeTarget({ [](int32_t, int32_t, int32_t W, int32_t H) {
                                   return TRect { 0, 0, W, H };
                               },
            150, 100 });
        TMemoryStream stream(webp);
        image.LoadFromStream(stream);
        EXPECT_EQ(image.GetWidth(), 640);
        EXPECT_EQ(image.Picture()->GetWidth(), kind.Coding == TCoding::Lossy ? 300 : 150);
        EXPECT_TRUE(image.ServesTarget({ [](int32_t, int32_t, int32_t W, int32_t H) {
                                            return TRect { 0, 0, W, H };
                                        },
            100, 80 }));
        EXPECT_FALSE(image.ServesTarget({}));
    }
}

TEST_F(WebPPaint, AnAnimationShowsItsFirstFrame)
{
    const TRgba first = Drawing(30, 20, true), second = Drawing(30, 20, false, true);
    const std::string file = Write("moving.webp", EncodeAnimation({ first, second }));
    // Each round opens a new session, and both must show the first frame, so the animation does
    // not move on between paints.
    for (int paint = 0; paint < 2; ++paint) {
        auto painted = Paint(file, "None", 40, 30);
        EXPECT_EQ(LargestDifferenceFromComposed(*painted, first, 40, 30), 0);
    }
    const std::string same = WriteSamePixels(first, true);
    EXPECT_EQ(Paint(file, "Stretch", 61, 33)->LargestDifference(*Paint(same, "Stretch", 61, 33)), 0);
}

TEST_F(WebPPaint, ADamagedFileGivesTheFallback)
{
    const std::string fallback = folder.File("fallback.bmp");
    WriteBmp(fallback, 8, 8, [](int32_t, int32_t) { return FallbackColour; });
    // The order must be that of TWebPDamage::Source, which indexes this array.
    const Bytes sources[] = { Encode(Drawing(40, 24, false), TCoding::Lossy, false),
        Encode(Drawing(40, 24, true), TCoding::Lossless, true), Encode(Drawing(40, 24, true), TCoding::Lossy, true),
        EncodeAnimation({ Drawing(40, 24, true), Drawing(40, 24, false, true) }) };
    for (const TWebPDamage& damage : Damages()) {
        SCOPED_TRACE(damage.Name);
        // Works on a copy, so that one damage does not carry over into the next.
        Bytes bytes = sources[damage.Source];
        damage.Apply(bytes);
        const std::string file = Write("damaged.webp", bytes);
        auto painted = Paint(file, "Stretch", 40, 24, "|OnImageErrorShow=" + fallback);
        // The rectangle is left, top, right, bottom: 10 + 40 and 10 + 24. A fallback of one colour
        // keeps that colour when stretched, so every pixel can be compared exactly.
        EXPECT_TRUE(painted->AllPixels({ 10, 10, 50, 34 }, [](COLORREF c) { return c == FallbackColour; }));
    }
}

} // namespace
