// A JPEG decoded only as far as its drawing needs: at a DCT scale when drawn smaller, in the rows
// and columns that show when drawn at its own size. Fixtures are encoded by libjpeg in the test.
#include "jpeg/JPEGImage.h"
#include "platform/Stream.h"
#include "tests/jpeg/JPEGExifFixtures.h"
#include "tests/jpeg/JpegWriter.h"
#include "tests/platform/GdiTestSupport.h"
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Photo-like content: smooth light across the picture and fine noise on it, so a shrink that
// dropped or misplaced pixels would show.
uint8_t Sample(uint32_t x, uint32_t y, int channel)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ static_cast<uint32_t>(channel) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    const int wave = static_cast<int>((x * (channel + 1) * 3 + y * (3 - channel) * 2) % 400);
    const int light = wave < 200 ? wave : 400 - wave;
    return static_cast<uint8_t>(std::clamp(light + 20 + static_cast<int>(h % 37), 0, 255));
}

struct TKind {
    const char* Name;
    J_COLOR_SPACE Space = JCS_RGB;
    bool Progressive = false;
    TExifOrientation Orientation = TExifOrientation::Upright;
};

const TKind kKinds[] = {
    { "Baseline" },
    { "Progressive", JCS_RGB, true },
    { "Greyscale", JCS_GRAYSCALE },
    { "AdobeCMYK", JCS_CMYK },
    { "TurnedRight", JCS_RGB, false, TExifOrientation::TurnRight },
    { "HalfTurn", JCS_RGB, true, TExifOrientation::HalfTurn },
};

// 600 x 400 upright, stored as a camera with the kind's orientation stores it.
constexpr uint32_t kWidth = 600, kHeight = 400;

std::vector<uint8_t> Encode(const TKind& kind)
{
    const bool swaps = SwapsSides(kind.Orientation);
    const uint32_t w = swaps ? kHeight : kWidth, h = swaps ? kWidth : kHeight;
    const int components = jpegtest::ComponentsOf(kind.Space);
    std::vector<uint8_t> samples(size_t { w } * h * components);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const TPlace at = UprightPlace(kind.Orientation, x, y, w, h);
            for (int c = 0; c < components; ++c)
                samples[(size_t { y } * w + x) * components + c] = c == 3 ? 255 : Sample(at.X, at.Y, c);
        }
    jpegtest::TJpegOptions options;
    options.Space = kind.Space;
    options.Quality = 90;
    options.Progressive = kind.Progressive;
    if (kind.Orientation != TExifOrientation::Upright)
        options.App1 = exiftest::ExifBlock(static_cast<uint16_t>(kind.Orientation));
    return jpegtest::EncodeJpeg(samples.data(), w, h, options);
}

void Load(TJPEGImage& image, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    image.LoadFromStream(stream);
}

struct TDifference {
    double Mean = 0;
    int Max = 0;
    double Over8 = 0; // the share of samples more than 8 apart
};

TDifference Difference(const std::vector<TPixel>& a, const std::vector<TPixel>& b)
{
    TDifference d;
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8) {
            const int e = std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF));
            sum += static_cast<uint64_t>(e);
            d.Max = std::max(d.Max, e);
            d.Over8 += e > 8;
        }
    d.Mean = static_cast<double>(sum) / static_cast<double>(a.size() * 3);
    d.Over8 /= static_cast<double>(a.size() * 3);
    return d;
}

class JPEGReduced : public testing::TestWithParam<TKind> { };

// Drawn at its own size into a smaller frame (None at the corner, Center in the middle), only the
// part that shows is decoded, and it shows the pixels of a full decode.
TEST_P(JPEGReduced, AtItsOwnSizeDecodesWhatShowsWithTheFullDecodesPixels)
{
    const std::vector<uint8_t> bytes = Encode(GetParam());
    TJPEGImage full;
    Load(full, bytes);
    full.Bitmap(24);
    for (const TRect at : { TRect { 0, 0, 600, 400 }, TRect { -203, -125, 397, 275 }, TRect { -5, -300, 595, 100 } }) {
        TJPEGImage image;
        Load(image, bytes);
        TSurface shown(200, 150, 0x123456), expected(200, 150, 0x123456);
        shown.Canvas().Draw(at.Left, at.Top, &image);
        full.DecodedBitmap()->Draw(expected.Canvas(), at);
        EXPECT_EQ(shown.Area(0, 0, 200, 150), expected.Area(0, 0, 200, 150)) << at.Left << "," << at.Top;
        // A few blocks of colour samples at most beyond what shows.
        const TDecodedPart& part = image.DecodedPart();
        EXPECT_LE(part.Window.Width(), 200 + 48);
        EXPECT_LE(part.Window.Height(), 150 + 48);
        EXPECT_EQ(image.DecodedBitmap()->GetWidth(), part.Window.Width());
    }
}

// Drawn smaller, it is decoded at the smallest DCT scale still at least the drawn size, then
// shrunk by area: within a few steps of the full decode shrunk by area.
TEST_P(JPEGReduced, DrawnSmallerDecodesAtAScaleAndMatchesTheFullShrink)
{
    const std::vector<uint8_t> bytes = Encode(GetParam());
    TJPEGImage full;
    Load(full, bytes);
    full.Bitmap(24);
    for (const TRect rect : { TRect { 0, 0, 200, 150 }, TRect { 10, 5, 70, 45 }, TRect { 0, 0, 300, 100 } }) {
        TJPEGImage image;
        Load(image, bytes);
        TSurface shown(300, 150), expected(300, 150);
        shown.Canvas().StretchDraw(rect, &image);
        full.DecodedBitmap()->Draw(expected.Canvas(), rect);
        const TDecodedPart& part = image.DecodedPart();
        EXPECT_GE(part.Width, rect.Width());
        EXPECT_GE(part.Height, rect.Height());
        EXPECT_LT(part.Width, static_cast<int32_t>(kWidth)) << "decoded at full size";
        const TDifference d = Difference(shown.Area(0, 0, 300, 150), expected.Area(0, 0, 300, 150));
        std::printf("%s %dx%d: decoded %dx%d, mean difference %.2f, max %d, over 8: %.3f%%\n", GetParam().Name,
            rect.Width(), rect.Height(), part.Width, part.Height, d.Mean, d.Max, 100 * d.Over8);
        EXPECT_LT(d.Mean, 1.5) << rect.Width() << "x" << rect.Height();
        EXPECT_LT(d.Over8, 0.01) << rect.Width() << "x" << rect.Height();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JPEGReduced, testing::ValuesIn(kKinds), [](const auto& info) { return std::string(info.param.Name); });

TEST(JPEGReducedKeep, ASmallerRectangleReusesTheBitmapAndALargerOneDecodesAgain)
{
    TJPEGImage image;
    Load(image, Encode(kKinds[0]));
    TSurface surface(600, 400);
    surface.Canvas().StretchDraw({ 0, 0, 100, 75 }, &image);
    const TDecodedPart small = image.DecodedPart();
    EXPECT_EQ(small.Width, 150); // 600 at 2/8: the smallest at least 100 wide
    TBitmap* kept = image.DecodedBitmap();
    surface.Canvas().StretchDraw({ 0, 0, 50, 30 }, &image);
    EXPECT_EQ(image.DecodedBitmap(), kept);
    surface.Canvas().StretchDraw({ 0, 0, 400, 300 }, &image);
    EXPECT_EQ(image.DecodedPart().Width, 450);
    // At its own size it is decoded whole again, pixel for pixel.
    surface.Canvas().Draw(0, 0, &image);
    EXPECT_EQ(image.DecodedPart(), WholePart(600, 400));
}

} // namespace
