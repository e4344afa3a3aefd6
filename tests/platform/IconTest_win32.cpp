// The icon picture: choice of image, drawing with the system's icon drawing, damaged files.
#include "platform/Exceptions.h"
#include "platform/Icon.h"
#include "platform/Stream.h"
#include "tests/platform/GdiTestSupport.h"
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The background differs from the colours of the images drawn, so a pixel that still reads grey
// was left untouched.
constexpr TPixel kGrey = 0x808080;

// Red 16 (8 bits), green 32 (24 bits), blue 48 (32 bits with alpha), listed out of order.
std::vector<uint8_t> ThreeSizes()
{
    // The order matters to the tests: index 0 is the 32-pixel image, 1 the 16-pixel one and 2 the
    // 48-pixel one, and the Image column of kFits refers to these positions.
    return MakeICO({ { 32, 24, 0x00FF00 }, { 16, 8, 0xFF0000 }, { 48, 32, 0x0000FF } });
}

// The stream ends with this call, so later drawing and saving must work from what the icon took in
// while loading. Exceptions pass through to the caller, which the damage tests need.
void Load(TIcon& icon, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    icon.LoadFromStream(stream);
}

TEST(Icon, DrawnAtAPointShowsItsLargestImageAtItsOwnSize)
{
    TIcon icon;
    Load(icon, ThreeSizes());
    EXPECT_EQ(icon.ImageCount(), 3);
    EXPECT_EQ(icon.GetWidth(), 48);
    EXPECT_EQ(icon.GetHeight(), 48);
    TSurface surface(60, 60, kGrey);
    surface.Canvas().Draw(2, 3, &icon);
    // The image covers 48 pixels from (2, 3), so offset 47 is its last pixel and offset 48 lies
    // outside. The transparent corner is a quarter of the side, 48 / 4 = 12: offset 11 still shows
    // the background and offset 12 is the first painted one.
    EXPECT_EQ(surface.At(2 + 47, 3 + 47), 0x0000FFu);
    EXPECT_EQ(surface.At(2 + 12, 3 + 12), 0x0000FFu);
    // The transparent quarter and the outside keep the background.
    EXPECT_EQ(surface.At(2, 3), kGrey);
    EXPECT_EQ(surface.At(2 + 11, 3 + 11), kGrey);
    EXPECT_EQ(surface.At(2 + 48, 3 + 48), kGrey);
    EXPECT_EQ(surface.At(1, 2), kGrey);
}

// One square target of side Size, with the image that should be chosen for it and the colour that
// this image paints.
struct TFitCase {
    int Size;
    int Image; // index in ThreeSizes
    TPixel Colour;
};

class IconFit : public testing::TestWithParam<TFitCase> { };

TEST_P(IconFit, TheBestImageIsStretchedIntoTheRectangle)
{
    const TFitCase c = GetParam();
    TIcon icon;
    Load(icon, ThreeSizes());
    // Checking the index apart from the pixels tells a wrong choice from a wrong drawing when a
    // case fails.
    EXPECT_EQ(icon.ImageIndexFor(c.Size, c.Size), c.Image);
    // Leaves a margin of 5 pixels on each side, so that painting outside the rectangle shows up.
    // For size 8 the icon covers 5 to 12: pixel 12 must be coloured, while 4 and 13 must stay
    // grey.
    TSurface surface(c.Size + 10, c.Size + 10, kGrey);
    surface.Canvas().StretchDraw({ 5, 5, 5 + c.Size, 5 + c.Size }, &icon);
    EXPECT_EQ(surface.At(5 + c.Size - 1, 5 + c.Size - 1), c.Colour);
    EXPECT_EQ(surface.At(5 + c.Size / 2, 5 + c.Size / 2), c.Colour);
    EXPECT_EQ(surface.At(5, 5), kGrey);
    EXPECT_EQ(surface.At(5 + c.Size, 5 + c.Size), kGrey);
    EXPECT_EQ(surface.At(4, 4), kGrey);
}

// The rows expect the smallest image that is at least as large as the target, or the largest when
// none is. Size 20 takes the 32-pixel image although 16 is nearer, and size 100 has to enlarge the
// 48-pixel one.
constexpr TFitCase kFits[] = {
    { 8, 1, 0xFF0000 },
    { 16, 1, 0xFF0000 },
    { 20, 0, 0x00FF00 },
    { 32, 0, 0x00FF00 },
    { 40, 2, 0x0000FF },
    { 48, 2, 0x0000FF },
    { 100, 2, 0x0000FF },
};

INSTANTIATE_TEST_SUITE_P(
    Sizes, IconFit, testing::ValuesIn(kFits), [](const auto& info) { return std::to_string(info.param.Size); });

TEST(Icon, ImagesOfOneSizeGoToTheDeepest)
{
    TIcon icon;
    // The deepest image stands in the middle, so taking simply the first or the last of equal size
    // would fail.
    Load(icon, MakeICO({ { 32, 4, 0xFF0000 }, { 32, 32, 0x00FF00 }, { 32, 8, 0x0000FF } }));
    EXPECT_EQ(icon.ImageIndexFor(32, 32), 1);
    EXPECT_EQ(icon.ImageIndexFor(64, 16), 1);
    TSurface surface(32, 32, kGrey);
    surface.Canvas().Draw(0, 0, &icon);
    EXPECT_EQ(surface.At(31, 31), 0x00FF00u);
}

TEST(Icon, ReadsImagesStoredAsPNG)
{
    TIcon icon;
    // A depth of 0 asks MakeICO for a PNG image. The side bytes of an icon directory cannot hold
    // 256 and store 0 for it, so the width checked below also covers that case.
    Load(icon, MakeICO({ { 16, 24, 0xFF0000 }, { 256, 0, 0x00FF00 } }));
    EXPECT_EQ(icon.GetWidth(), 256);
    TSurface surface(256, 256, kGrey);
    surface.Canvas().Draw(0, 0, &icon);
    EXPECT_EQ(surface.At(255, 255), 0x00FF00u);
    EXPECT_EQ(surface.At(10, 10), kGrey);
    // Down to 64 pixels the PNG image still covers the rectangle best.
    surface.Fill(kGrey);
    // The refill is needed for the check at (64, 64): the first draw painted that pixel green,
    // since the transparent part of the 256-pixel image ends at 256 / 4 = 64.
    surface.Canvas().StretchDraw({ 0, 0, 64, 64 }, &icon);
    EXPECT_EQ(surface.At(63, 63), 0x00FF00u);
    EXPECT_EQ(surface.At(64, 64), kGrey);
}

TEST(Icon, SavesTheFileItReadAndKeepsItsSize)
{
    const std::vector<uint8_t> bytes = ThreeSizes();
    TIcon icon;
    Load(icon, bytes);
    TMemoryStream saved;
    icon.SaveToStream(saved);
    // Equality of the whole file covers the images that are not drawn too, along with their order
    // and depths.
    EXPECT_EQ(saved.Data(), bytes);
    EXPECT_THROW(icon.SetWidth(10), EInvalidGraphicOperation);
    EXPECT_THROW(icon.SetHeight(10), EInvalidGraphicOperation);
    EXPECT_EQ(icon.GetWidth(), 48);
}

// The file of one 16-pixel 24-bit image: directory at 0, entry at 6, image header at 22.
constexpr TFileDamage kDamages[] = {
    { "Empty", [](std::vector<uint8_t>& b) { b.clear(); } },
    { "Reserved", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 0, 1); } },
    { "Cursor", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 2, 2); } },
    { "NoImages", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 4, 0); } },
    { "MoreImagesThanListed", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 4, 40); } },
    { "ImageInsideTheDirectory", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 18, 10); } },
    { "ImagePastTheEnd", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 14, 0x7FFFFFF0); } },
    { "TruncatedImage", [](std::vector<uint8_t>& b) { b.resize(b.size() - 10); } },
    { "HeaderSize", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 22, 12); } },
    { "ZeroWidth", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 26, 0); } },
    { "HugeHeight", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 30, 1 << 28); } },
    { "Depth", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 36, 7); } },
    { "TruncatedPNG",
        [](std::vector<uint8_t>& b) {
            // Writes the 8-byte PNG signature over the start of the bitmap header, so the entry
            // announces a PNG but the bytes after it are still those of a bitmap.
            const uint8_t png[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
            std::memcpy(&b[22], png, sizeof png);
        } },
};

class IconDamage : public testing::TestWithParam<TFileDamage> { };

TEST_P(IconDamage, RaisesAndKeepsThePreviousIcon)
{
    TIcon icon;
    Load(icon, ThreeSizes());
    std::vector<uint8_t> bytes = MakeICO({ { 16, 24, 0xFF0000 } });
    GetParam().Apply(bytes);
    // A try block is used instead of EXPECT_THROW because the message is checked as well. FAIL
    // returns from the test, so the checks below run only after the expected exception.
    try {
        Load(icon, bytes);
        FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Icon image is not valid");
    }
    // The damaged file is built from a 16-pixel red image, so a width of 48 and a blue pixel can
    // only come from the icon loaded first.
    EXPECT_EQ(icon.GetWidth(), 48);
    TSurface surface(48, 48, kGrey);
    surface.Canvas().Draw(0, 0, &icon);
    EXPECT_EQ(surface.At(47, 47), 0x0000FFu);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IconDamage, testing::ValuesIn(kDamages), [](const auto& info) { return std::string(info.param.Name); });

TEST(Icon, SurvivesDamagedFiles)
{
    EXPECT_GT(LoadDamagedCopies<TIcon>(ThreeSizes(), 200, 2), 0);
    // The second file adds what the first lacks: a PNG image and a 4-bit one.
    EXPECT_GT(LoadDamagedCopies<TIcon>(MakeICO({ { 64, 0, 0x00FF00 }, { 16, 4, 0xFF0000 } }), 200, 3), 0);
}

TEST(Icon, ReleasesEveryGdiObject)
{
    const std::vector<uint8_t> good = ThreeSizes();
    std::vector<uint8_t> bad = MakeICO({ { 16, 24, 0xFF0000 } });
    Poke<WORD>(bad, 36, 7);
    // Created before the handles are counted, so that its own GDI objects do not enter the
    // comparison.
    TSurface surface(40, 40);
    const long before = FreeGdiHandles();
    for (int i = 0; i < 3; ++i) {
        TIcon icon;
        Load(icon, good);
        for (const TFitCase& c : kFits)
            surface.Canvas().StretchDraw({ 0, 0, c.Size, c.Size }, &icon);
        // Loading the bad file into an icon that has already been drawn covers both the cleanup of
        // the failed load and the later release of the images it keeps. The icon is destroyed at
        // the end of each round, before the final count.
        EXPECT_THROW(Load(icon, bad), EInvalidGraphic);
    }
    EXPECT_EQ(FreeGdiHandles(), before);
}

} // namespace

TEST(Icon, AnImageThatCannotBeMadeGivesWayToTheLargest)
{
    // The 16-pixel image is a PNG whose image data is damaged; only the largest image is proved
    // when the file is loaded.
    std::vector<uint8_t> bytes = MakeICO({ { 32, 24, 0x00FF00 }, { 16, 0, 0xFF0000 } });
    const uint8_t signature[] = { 0x89, 'P', 'N', 'G' };
    const auto png = std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(png, bytes.end());
    // Skips the 8-byte signature, the 25-byte IHDR chunk (length 4, type 4, data 13, checksum 4)
    // and the 8 bytes of length and type that open the next chunk. This relies on the image data
    // following IHDR directly.
    const size_t imageData = static_cast<size_t>(png - bytes.begin()) + 8 + 25 + 8;
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(imageData), bytes.begin() + static_cast<ptrdiff_t>(imageData + 16),
        0xFF);
    TIcon icon;
    Load(icon, bytes);
    // The damaged image must still be the one chosen; otherwise the green pixel below would prove
    // nothing about falling back to the 32-pixel image.
    ASSERT_EQ(icon.ImageIndexFor(16, 16), 1);
    TSurface surface(26, 26, kGrey);
    surface.Canvas().StretchDraw({ 5, 5, 21, 21 }, &icon);
    EXPECT_EQ(surface.At(20, 20), 0x00FF00u);
}
