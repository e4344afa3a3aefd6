// The bitmap picture and the canvas, drawn into memory DCs.
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/DibHeader.h"
#include "platform/Exceptions.h"
#include "platform/Resample.h"
#include "platform/Stream.h"
#include "tests/platform/GdiTestSupport.h"
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks TBitmap and TCanvas by drawing into memory surfaces and comparing the pixels read back
// with values worked out apart from the drawing. In the layout tests a TDepthCase goes to Sample,
// which builds a fixture together with the colours it must show; MakeBMP turns the fixture into
// file bytes, Load reads them, and a TSurface receives the drawing. The damage tests alter such
// bytes first and expect EInvalidGraphic. The remaining tests work on sections, palettes, handles,
// copy modes and handle counts directly. Surface pixels are 0xRRGGBB, while brush and font colours
// are COLORREFs with red in the low byte, so the same colour appears in both orders.
std::vector<RGBQUAD> TestColors(int count)
{
    std::vector<RGBQUAD> colors;
    // RGBQUAD starts with blue, then green and red. Entry 3 is blue 111, green 252, red 48, which
    // shows as 0x30FC6F. Green is 255 - i, so no two of the first 256 entries are equal and a
    // wrong index always shows as a wrong colour.
    for (int i = 0; i < count; ++i)
        colors.push_back(
            { static_cast<BYTE>(i * 37 % 256), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 16 % 256), 0 });
    return colors;
}

TPixel PixelOfQuad(const RGBQUAD& c)
{
    return (c.rgbRed << 16) | (c.rgbGreen << 8) | c.rgbBlue;
}

// One way of storing a picture. Name becomes part of the generated test's name, so it must be
// unique in its table and hold only letters and digits.
struct TDepthCase {
    const char* Name;
    int BitsPerPixel;
    DWORD Compression;
    bool TopDown;
    bool CoreHeader;
};

// A picture of the given kind, and the colours it must show, top row first.
struct TPictureSample {
    // Pixels holds what the file stores, not always colours: table indices up to 8 bits, packed
    // channels at 16 bits, and 0xRRGGBB above that.
    TBMPFixture Fixture;
    std::vector<TPixel> Expected;
};

// Pushes each stored value and its visible colour in the same step, so Fixture.Pixels and Expected
// stay parallel, both row by row from the top whatever TopDown says.
TPictureSample Sample(const TDepthCase& c, int width = 7, int height = 3)
{
    TPictureSample s;
    TBMPFixture& f = s.Fixture;
    f.Width = width;
    f.Height = height;
    f.BitsPerPixel = c.BitsPerPixel;
    f.Compression = c.Compression;
    f.TopDown = c.TopDown;
    f.CoreHeader = c.CoreHeader;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Repeats along a row (for the runs) next to changes (for absolute stretches).
            const int n = x < 3 ? y : x + y;
            // In a row 7 pixels wide, n for y = 1 runs 1, 1, 1, 4, 5, 6, 7: a run of three
            // followed by values that all differ.
            if (c.BitsPerPixel <= 8) {
                // Two colours at 1 bit, sixteen at 4 and 8 bits, so the 8-bit samples use a table
                // far shorter than the 256 entries an index could reach.
                const int count = std::min(1 << c.BitsPerPixel, 16);
                if (f.Colors.empty())
                    f.Colors = TestColors(count);
                // The remainder keeps the index inside the table: at 1 bit, n = 5 gives index 1.
                const int index = n % count;
                f.Pixels.push_back(index);
                s.Expected.push_back(PixelOfQuad(f.Colors[index]));
            } else if (c.BitsPerPixel == 16) {
                // Full or empty channels, so the expansion of 5 or 6 bits is exact.
                const bool r = n & 1, g = n & 2, b = n & 4;
                // The two 16-bit layouts differ in the place of red and the width of green. For n
                // = 5, red and blue are full: 0xF81F with 5-6-5 bits, 0x7C1F with 5-5-5, and both
                // must show 0xFF00FF.
                const uint32_t value = c.Compression == BI_BITFIELDS
                    ? (r ? 0xF800 : 0) | (g ? 0x07E0 : 0) | (b ? 0x1F : 0)
                    : (r ? 0x7C00 : 0) | (g ? 0x03E0 : 0) | (b ? 0x1F : 0);
                f.Pixels.push_back(value);
                s.Expected.push_back((r ? 0xFF0000 : 0) | (g ? 0xFF00 : 0) | (b ? 0xFF : 0));
            } else {
                // The mask keeps the top byte zero, so a 32-bit pixel can be compared with a
                // colour as it stands. For n = 1 the value is 0x4A4F47.
                const TPixel value = static_cast<TPixel>((n * 0x3A2F17 + 0x102030) & 0xFFFFFF);
                f.Pixels.push_back(value);
                s.Expected.push_back(value);
            }
        }
    }
    // These masks describe the same channel order as plain 32-bit pixels, so the values pushed
    // above need no rearranging. The 16-bit masked case leaves the fixture's own masks untouched.
    if (c.BitsPerPixel == 32 && c.Compression == BI_BITFIELDS) {
        f.Masks[0] = 0xFF0000;
        f.Masks[1] = 0xFF00;
        f.Masks[2] = 0xFF;
    }
    return s;
}

// Catches nothing: what LoadFromStream raises reaches the caller, which the damage tests depend
// on.
void Load(TBitmap& bitmap, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    bitmap.LoadFromStream(stream);
}

// The run-length cases are bottom-up because the format allows no compressed top-down bitmaps. The
// core header, the older and shorter one, has no compression field and stores its colours in three
// bytes instead of four.
constexpr TDepthCase kDepths[] = {
    { "1bpp", 1, BI_RGB, false, false },
    { "4bpp", 4, BI_RGB, false, false },
    { "8bpp", 8, BI_RGB, false, false },
    { "16bpp555", 16, BI_RGB, false, false },
    { "16bpp565", 16, BI_BITFIELDS, false, false },
    { "24bpp", 24, BI_RGB, false, false },
    { "32bpp", 32, BI_RGB, false, false },
    { "32bppBitfields", 32, BI_BITFIELDS, false, false },
    { "8bppTopDown", 8, BI_RGB, true, false },
    { "24bppTopDown", 24, BI_RGB, true, false },
    { "RLE8", 8, BI_RLE8, false, false },
    { "RLE4", 4, BI_RLE4, false, false },
    { "Core8bpp", 8, BI_RGB, false, true },
    { "Core24bpp", 24, BI_RGB, false, true },
};

class BitmapDepth : public testing::TestWithParam<TDepthCase> { };

TEST_P(BitmapDepth, LoadsAndDrawsEveryPixel)
{
    const TPictureSample s = Sample(GetParam());
    TBitmap bitmap;
    Load(bitmap, MakeBMP(s.Fixture));
    // Stops the test here on an empty bitmap, as the checks below would only repeat that failure.
    ASSERT_FALSE(bitmap.GetEmpty());
    EXPECT_EQ(bitmap.GetWidth(), 7);
    EXPECT_EQ(bitmap.GetHeight(), 3);
    EXPECT_EQ(bitmap.BitsPerPixel(), GetParam().BitsPerPixel);
    EXPECT_EQ(bitmap.GetPalette() != nullptr, GetParam().BitsPerPixel <= 8);

    // The surface is one pixel larger on each side than the 7 x 3 picture drawn at (1, 1), so
    // corners (0, 0) and (8, 4) must keep the fill colour if nothing is drawn outside.
    TSurface surface(9, 5, 0x123456);
    surface.Canvas().Draw(1, 1, &bitmap);
    EXPECT_EQ(surface.Area(1, 1, 7, 3), s.Expected);
    EXPECT_EQ(surface.At(0, 0), 0x123456u);
    EXPECT_EQ(surface.At(8, 4), 0x123456u);
}

// Compares what is shown, not the bytes: the saved file may use another layout than the one
// loaded, as long as a second bitmap reads the same colours from it.
TEST_P(BitmapDepth, SavesWhatItShows)
{
    const TPictureSample s = Sample(GetParam());
    TBitmap first;
    Load(first, MakeBMP(s.Fixture));
    TMemoryStream saved;
    first.SaveToStream(saved);
    // Saving leaves the stream at its end; without going back to the start the second bitmap would
    // find nothing to read.
    saved.SetPosition(0);
    TBitmap second;
    second.LoadFromStream(saved);
    TSurface surface(7, 3);
    surface.Canvas().Draw(0, 0, &second);
    EXPECT_EQ(surface.Area(0, 0, 7, 3), s.Expected);
}

// The colours a picture shows, shrunk by area into width x height: the reference the drawing
// must match, whatever layout the picture is stored in.
std::vector<TPixel> AreaShrunk(const std::vector<TPixel>& pixels, int width, int height, int tw, int th)
{
    // Rows are packed tightly at width * 3 bytes, without the four-byte padding of a BMP, and the
    // strides passed below say so.
    std::vector<uint8_t> bgr;
    for (const TPixel p : pixels)
        bgr.insert(bgr.end(), { uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16) });
    // The reference comes from ResamplePixels run on plain colours, so a mismatch points to how a
    // layout is unpacked or placed rather than to the averaging itself.
    std::vector<uint8_t> small(size_t(tw) * th * 3);
    ResamplePixels({ bgr.data(), width, height, width * 3 }, { small.data(), tw, th, tw * 3 }, 3);
    std::vector<TPixel> out;
    for (size_t i = 0; i < small.size(); i += 3)
        out.push_back(TPixel { small[i] } | TPixel { small[i + 1] } << 8 | TPixel { small[i + 2] } << 16);
    return out;
}

// 37 x 23 into 13 x 9 divides evenly in neither direction (about 2.85 and 2.56 source pixels to
// one), so source pixels are shared between neighbours and their weights matter.
TEST_P(BitmapDepth, ShrinksEveryLayoutByTheAreaAverageOfItsColours)
{
    const TPictureSample s = Sample(GetParam(), 37, 23);
    TBitmap bitmap;
    Load(bitmap, MakeBMP(s.Fixture));
    const std::vector<TPixel> expected = AreaShrunk(s.Expected, 37, 23, 13, 9);
    // Into a 32-bit surface (through a section of the rectangle's size and a copy), and into a
    // 24-bit frame's own bits; the second time with the rectangle partly off the surface, where
    // only its visible part is drawn.
    TSurface surface(16, 12, 0x123456);
    // Right and bottom are exclusive: 15 - 2 and 10 - 1 give the 13 x 9 of the reference, and (1,
    // 1) and (15, 10) lie just outside.
    surface.Canvas().StretchDraw({ 2, 1, 15, 10 }, &bitmap);
    EXPECT_EQ(surface.Area(2, 1, 13, 9), expected);
    EXPECT_EQ(surface.At(1, 1), 0x123456u);
    EXPECT_EQ(surface.At(15, 10), 0x123456u);

    TBitmap frame;
    frame.SetBitsPerPixel(24);
    frame.SetSize(10, 7);
    // Still a 13 x 9 rectangle, but three columns and two rows fall off the frame. Frame pixel (0,
    // 0) must therefore equal reference pixel (3, 2), at index 2 * 13 + 3 = 29; fitting the
    // picture to the visible part instead would fail.
    frame.Canvas().StretchDraw({ -3, -2, 10, 7 }, &bitmap);
    TSurface copy(10, 7);
    copy.Canvas().Draw(0, 0, &frame);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(copy.At(x, y), expected[size_t(y + 2) * 13 + size_t(x + 3)]) << x << "," << y;
}

// Where the plugin's fits put a picture: the whole frame (Stretch), or the picture at its own size
// at the frame's top left (None) or in its middle (Center).
TRect StretchPlace(int32_t, int32_t, int32_t w, int32_t h)
{
    return { 0, 0, w, h };
}
// The first two arguments are the picture's size and the last two the frame's; this one ignores
// the frame, so the rectangle may reach past it.
TRect NonePlace(int32_t gw, int32_t gh, int32_t, int32_t)
{
    return { 0, 0, gw, gh };
}
// The offsets turn negative when the picture is larger than the frame, and the division rounds
// toward zero: 37 x 23 in 19 x 10 gives { -9, -6, 28, 17 }, which shows columns 9 to 27 and rows 6
// to 15.
TRect CenterPlace(int32_t gw, int32_t gh, int32_t w, int32_t h)
{
    return { (w - gw) / 2, (h - gh) / 2, (w - gw) / 2 + gw, (h - gh) / 2 + gh };
}

int LargestChannelDifference(const std::vector<TPixel>& a, const std::vector<TPixel>& b)
{
    // Two channels differ by 255 at most, so 256 for unequal sizes exceeds every tolerance and
    // cannot pass as a close match.
    int largest = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        for (int shift = 0; shift < 24; shift += 8)
            largest = std::max(largest, std::abs(int(a[i] >> shift & 0xFF) - int(b[i] >> shift & 0xFF)));
    return largest;
}

TEST_P(BitmapDepth, LoadedForAShrinkingTargetKeepsOnlyTheShrunkPicture)
{
    const TPictureSample s = Sample(GetParam(), 37, 23);
    TBitmap bitmap;
    // Must come before the load, because the target decides which pixels are kept while the rows
    // are read.
    bitmap.SetDecodeTarget({ &StretchPlace, 13, 9 });
    Load(bitmap, MakeBMP(s.Fixture));
    // The bitmap still reports the file's size, not the 13 x 9 it keeps, so callers go on
    // computing placements from the real picture.
    EXPECT_EQ(bitmap.GetWidth(), 37);
    EXPECT_EQ(bitmap.GetHeight(), 23);
    // A bottom-up file's rows reach the shrink from the bottom, so its weights are those of the
    // picture upside down: within 1 of the whole picture's shrink.
    TSurface surface(16, 12, 0x123456);
    surface.Canvas().StretchDraw({ 2, 1, 15, 10 }, &bitmap);
    EXPECT_LE(LargestChannelDifference(surface.Area(2, 1, 13, 9), AreaShrunk(s.Expected, 37, 23, 13, 9)), 1);
    EXPECT_EQ(surface.At(1, 1), 0x123456u);
    EXPECT_EQ(surface.At(15, 10), 0x123456u);

    // What it keeps draws smaller rectangles; a larger one, or the whole picture, loads again.
    EXPECT_TRUE(bitmap.ServesTarget({ &StretchPlace, 13, 9 }));
    EXPECT_TRUE(bitmap.ServesTarget({ &StretchPlace, 6, 4 }));
    EXPECT_FALSE(bitmap.ServesTarget({ &StretchPlace, 14, 9 }));
    EXPECT_FALSE(bitmap.ServesTarget({ &NonePlace, 13, 9 }));
    EXPECT_FALSE(bitmap.ServesTarget({}));

    // Loaded again without a target, it holds the whole picture and serves every target.
    bitmap.SetDecodeTarget({});
    Load(bitmap, MakeBMP(s.Fixture));
    EXPECT_TRUE(bitmap.ServesTarget({ &StretchPlace, 100, 100 }));
    TSurface whole(37, 23);
    whole.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(whole.Area(0, 0, 37, 23), s.Expected);
}

TEST_P(BitmapDepth, LoadedForAFrameThatShowsAPartKeepsThatPartsOwnPixels)
{
    const TPictureSample s = Sample(GetParam(), 37, 23);
    // Top left, and the middle, whose left edge (column 9) is no whole byte of a 1- or 4-bit row.
    struct TCrop {
        // The same function serves three times: as the decode target, to find the rectangle to
        // draw, and to work out which source pixels should be visible.
        TPlacement Place;
        int32_t Width, Height;
    };
    // Column 9 is the low half of byte 4 in a 4-bit row and the second-highest bit of byte 1 in a
    // 1-bit row, so a crop that copied whole bytes from there would be shifted.
    for (const TCrop& crop : { TCrop { &NonePlace, 5, 2 }, TCrop { &CenterPlace, 19, 10 } }) {
        SCOPED_TRACE(crop.Width);
        TBitmap bitmap;
        bitmap.SetDecodeTarget({ crop.Place, crop.Width, crop.Height });
        Load(bitmap, MakeBMP(s.Fixture));
        const TRect at = crop.Place(37, 23, crop.Width, crop.Height);
        TSurface surface(crop.Width, crop.Height, 0x123456);
        // The rectangle is that of the whole 37 x 23 picture, though only a part was kept; the
        // bitmap has to put that part where it belongs.
        surface.Canvas().StretchDraw(at, &bitmap);
        std::vector<TPixel> expected;
        // Subtracting the rectangle's corner turns a frame position into a picture position. In
        // the centred case frame pixel (0, 0) is picture row 6, column 9, at index 6 * 37 + 9 =
        // 231.
        for (int32_t y = 0; y < crop.Height; ++y)
            for (int32_t x = 0; x < crop.Width; ++x)
                expected.push_back(s.Expected[size_t(y - at.Top) * 37 + size_t(x - at.Left)]);
        EXPECT_EQ(surface.Area(0, 0, crop.Width, crop.Height), expected);
        EXPECT_TRUE(bitmap.ServesTarget({ crop.Place, crop.Width, crop.Height }));
        // Nine more columns and rows would show picture pixels outside the part kept, so the
        // answer must be no.
        EXPECT_FALSE(bitmap.ServesTarget({ crop.Place, crop.Width + 9, crop.Height + 9 }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, BitmapDepth, testing::ValuesIn(kDepths), [](const auto& info) { return std::string(info.param.Name); });

// Doubling in both directions must turn each source pixel into a plain 2 x 2 block; blended
// colours at the borders between blocks would fail.
TEST(Bitmap, StretchesIntoTheRectangle)
{
    TBMPFixture f;
    f.Width = 2;
    f.Height = 2;
    f.Pixels = { 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF };
    TBitmap bitmap;
    Load(bitmap, MakeBMP(f));
    TSurface surface(4, 4);
    surface.Canvas().StretchDraw({ 0, 0, 4, 4 }, &bitmap);
    const std::vector<TPixel> expected = { 0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00, 0xFF0000, 0xFF0000, 0x00FF00,
        0x00FF00, 0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF, 0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF };
    EXPECT_EQ(surface.Area(0, 0, 4, 4), expected);
}

TEST(Bitmap, ReadsPixelsFromTheFileHeaderOffset)
{
    TBMPFixture f;
    f.Width = 1;
    f.Height = 1;
    f.Pixels = { 0x336699 };
    std::vector<uint8_t> bytes = MakeBMP(f);
    // Eight bytes of gap between the header and the pixels.
    bytes.insert(bytes.begin() + 54, 8, 0xEE);
    // Byte 10 is the low byte of the header's offset to the pixels. It goes from 54 to 62 without
    // a carry, so one byte is enough. A reader that assumed 54 would show the gap's 0xEEEEEE.
    bytes[10] += 8;
    TBitmap bitmap;
    Load(bitmap, bytes);
    TSurface surface(1, 1);
    surface.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(surface.At(0, 0), 0x336699u);
}

// Damage done to a valid 8-bit file (header at 14, colours at 54, pixels after them).
constexpr TFileDamage kDamages[] = {
    { "Empty", [](std::vector<uint8_t>& b) { b.clear(); } },
    { "Signature", [](std::vector<uint8_t>& b) { b[0] = 'X'; } },
    { "HeaderSize", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 14, 20); } },
    { "ZeroWidth", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 18, 0); } },
    { "NegativeWidth", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 18, -7); } },
    { "ZeroHeight", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 22, 0); } },
    { "HugeSize", [](std::vector<uint8_t>& b) { Poke<LONG>(b, 18, 1 << 30), Poke<LONG>(b, 22, 1 << 20); } },
    { "Planes", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 26, 2); } },
    { "Depth", [](std::vector<uint8_t>& b) { Poke<WORD>(b, 28, 7); } },
    { "Compression", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 30, 9); } },
    { "RLE4On8Bits", [](std::vector<uint8_t>& b) { Poke<DWORD>(b, 30, BI_RLE4); } },
    { "TruncatedHeader", [](std::vector<uint8_t>& b) { b.resize(30); } },
    { "TruncatedColours", [](std::vector<uint8_t>& b) { b.resize(60); } },
    { "TruncatedPixels", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); } },
};

class BitmapDamage : public testing::TestWithParam<TFileDamage> { };

TEST_P(BitmapDamage, RaisesAndKeepsThePreviousPicture)
{
    // Its 2 x 2 size differs from the 7 x 3 of the damaged file, so the width alone already tells
    // which picture the bitmap holds afterwards.
    const TPictureSample good = Sample({ "", 24, BI_RGB, false, false }, 2, 2);
    TBitmap bitmap;
    Load(bitmap, MakeBMP(good.Fixture));

    std::vector<uint8_t> bytes = MakeBMP(Sample({ "", 8, BI_RGB, false, false }).Fixture);
    GetParam().Apply(bytes);
    // Written out instead of EXPECT_THROW so that the message can be checked too: every kind of
    // damage must give the same text. An exception of another type is not caught here and fails
    // the test.
    try {
        Load(bitmap, bytes);
        FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Bitmap image is not valid");
    }
    EXPECT_EQ(bitmap.GetWidth(), 2);
    TSurface surface(2, 2);
    surface.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(surface.Area(0, 0, 2, 2), good.Expected);
}

TEST_P(BitmapDamage, RaisesAsWellWhenLoadedForATarget)
{
    // The file is judged before its rows are read for a target, with the same text.
    std::vector<uint8_t> bytes = MakeBMP(Sample({ "", 8, BI_RGB, false, false }).Fixture);
    GetParam().Apply(bytes);
    // One target shrinks the picture and the other crops it. ADD_FAILURE, unlike FAIL, does not
    // return, so the second target is tried even when the first fails.
    for (const TDecodeTarget& target : { TDecodeTarget { &StretchPlace, 3, 2 }, TDecodeTarget { &NonePlace, 2, 2 } }) {
        TBitmap bitmap;
        bitmap.SetDecodeTarget(target);
        try {
            Load(bitmap, bytes);
            ADD_FAILURE() << "no exception";
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), "Bitmap image is not valid");
        }
        EXPECT_TRUE(bitmap.GetEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitmapDamage, testing::ValuesIn(kDamages), [](const auto& info) { return std::string(info.param.Name); });

TEST(Bitmap, BrokenRunLengthDataRaisesOrDrawsWithoutCrashing)
{
    // Runs that overrun the rows and a delta past the end; GDI decides what it can show, but the
    // bitmap must neither crash nor leave a half-made picture.
    TBMPFixture f = Sample({ "", 8, BI_RLE8, false, false }).Fixture;
    std::vector<uint8_t> bytes = MakeBMP(f);
    // Four bytes before the end of the file, not where the pixels start: the garbage goes in near
    // the end of the run data, behind rows that are intact.
    const size_t pixels = bytes.size() - 4;
    // As RLE8 pairs: 255 pixels of colour 1 and 255 of colour 2 in a picture 7 wide, a jump of 200
    // columns and 200 rows in one 3 high, then a literal stretch that announces five pixels and
    // brings one of its own.
    const uint8_t garbage[] = { 255, 1, 255, 2, 0, 2, 200, 200, 0, 5, 1 };
    bytes.insert(bytes.begin() + pixels, std::begin(garbage), std::end(garbage));
    TBitmap bitmap;
    try {
        Load(bitmap, bytes);
        TSurface surface(7, 3);
        surface.Canvas().Draw(0, 0, &bitmap);
    } catch (const EInvalidGraphic&) {
    }
    // A run-length size beyond the end of the file is refused before anything is allocated.
    std::vector<uint8_t> oversized = MakeBMP(f);
    // Offset 34 is the image-size field of the information header (14 + 20).
    Poke<DWORD>(oversized, 34, 0x0FFFFFFF);
    EXPECT_THROW(Load(bitmap, oversized), EInvalidGraphic);
    // Unpacked a row at a time for a shrinking target, the same runs load or raise, and so does
    // data that ends before its rows do.
    for (const TDecodeTarget& target : { TDecodeTarget { &StretchPlace, 3, 2 }, TDecodeTarget { &NonePlace, 2, 2 } }) {
        // First the whole file with its garbage, then one cut ten bytes before the end of the
        // undamaged file, which loses the last of the run data.
        for (const size_t keep : { bytes.size(), pixels - 6 }) {
            TBitmap targeted;
            targeted.SetDecodeTarget(target);
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(keep));
            // A size that reaches past the cut end could be refused at once, as just above. With
            // zero in the field the load goes on to the runs themselves.
            Poke<DWORD>(cut, 34, 0);
            try {
                Load(targeted, cut);
                TSurface surface(7, 3);
                surface.Canvas().StretchDraw({ 0, 0, 3, 2 }, &targeted);
            } catch (const EInvalidGraphic&) {
            }
        }
    }
}

TEST(Bitmap, SetSizeMakesADIBSectionWhoseCanvasDraws)
{
    TBitmap bitmap;
    EXPECT_TRUE(bitmap.GetEmpty());
    bitmap.SetSize(6, 4);
    ASSERT_NE(bitmap.Bits(), nullptr);
    EXPECT_EQ(bitmap.BitsPerPixel(), 24);
    // Kept as a reference across the resize below, to prove that the canvas object itself survives
    // and not just that a new one works.
    TCanvas& canvas = bitmap.Canvas();
    EXPECT_EQ(canvas.ClipRect(), (TRect { 0, 0, 6, 4 }));
    canvas.SetBrushColor(0x00FF8040); // blue 0xFF, green 0x80, red 0x40
    canvas.FillRect({ 0, 0, 6, 4 });
    // GDI may hold drawing calls back in a batch, so they must be flushed before the section's
    // memory is read directly.
    GdiFlush();
    const auto* bits = static_cast<const uint8_t*>(bitmap.Bits());
    EXPECT_EQ(bits[0], 0xFF);
    EXPECT_EQ(bits[1], 0x80);
    EXPECT_EQ(bits[2], 0x40);

    // A resize keeps the canvas usable: it now draws into the new bitmap.
    bitmap.SetSize(3, 9);
    EXPECT_EQ(&bitmap.Canvas(), &canvas);
    EXPECT_EQ(canvas.ClipRect(), (TRect { 0, 0, 3, 9 }));
    // No colour is set again: the expected 0x4080FF shows that the brush, too, carries over to the
    // new section.
    canvas.FillRect({ 0, 0, 3, 9 });
    TSurface surface(3, 9);
    surface.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(surface.At(2, 8), 0x4080FFu);

    bitmap.SetBitsPerPixel(8);
    EXPECT_EQ(bitmap.BitsPerPixel(), 8);
    EXPECT_NE(bitmap.Bits(), nullptr);
    EXPECT_THROW(bitmap.SetBitsPerPixel(12), EInvalidGraphicOperation);
    EXPECT_THROW(bitmap.SetSize(-1, 4), EInvalidGraphicOperation);
    // A section no 32-bit process can have is refused, and the bitmap stays as it was.
    EXPECT_THROW(bitmap.SetSize(40000, 40000), EOutOfResources);
    // At the 8 bits set above, 40000 x 40000 would need 1,600,000,000 bytes. These checks also
    // cover the refused depth of 12 and the negative width, neither of which may have changed
    // anything.
    EXPECT_EQ(bitmap.GetWidth(), 3);
    EXPECT_EQ(bitmap.GetHeight(), 9);
    EXPECT_NE(bitmap.Bits(), nullptr);
}

TEST(Bitmap, PaletteBecomesTheColourTableOfAnEightBitSection)
{
    TBitmap bitmap;
    bitmap.SetBitsPerPixel(8);
    bitmap.SetSize(2, 1);
    // Laid out like LOGPALETTE, which declares room for a single entry; this has room for two and
    // is cast when the palette is created.
    struct {
        WORD Version = 0x300, Count = 2;
        PALETTEENTRY Entries[2] = { { 10, 20, 30, 0 }, { 200, 100, 50, 0 } };
    } log;
    bitmap.SetPalette(CreatePalette(reinterpret_cast<LOGPALETTE*>(&log)));
    // Only the second pixel is written; the first must still be index 0. PALETTEENTRY starts with
    // red, so 10, 20, 30 shows as 0x0A141E, and a swap of red and blue on the way to the colour
    // table would be seen.
    static_cast<uint8_t*>(bitmap.Bits())[1] = 1;
    TSurface surface(2, 1);
    surface.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(surface.At(0, 0), 0x0A141Eu);
    EXPECT_EQ(surface.At(1, 0), 0xC86432u);
}

TEST(Bitmap, TakesAndReleasesAHandle)
{
    TScreenDC screen;
    TBitmap bitmap;
    // Made from the screen's DC because a fresh memory DC holds a monochrome bitmap, and a bitmap
    // compatible with that would lose the red.
    bitmap.SetHandle(CreateCompatibleBitmap(screen.Get(), 5, 2));
    EXPECT_EQ(bitmap.GetWidth(), 5);
    EXPECT_EQ(bitmap.GetHeight(), 2);
    bitmap.Canvas().SetBrushColor(0x0000FF);
    bitmap.Canvas().FillRect({ 0, 0, 5, 2 });
    // A device bitmap is saved through GDI's conversion.
    TMemoryStream saved;
    bitmap.SaveToStream(saved);
    saved.SetPosition(0);
    TBitmap copy;
    copy.LoadFromStream(saved);
    TSurface surface(5, 2);
    surface.Canvas().Draw(0, 0, &copy);
    EXPECT_EQ(surface.At(4, 1), 0xFF0000u);

    // The wrapper now owns the handle. GetObject succeeding below shows that the bitmap let go of
    // it without deleting it.
    TBitmapHandle released(bitmap.ReleaseHandle());
    EXPECT_TRUE(bitmap.GetEmpty());
    BITMAP info {};
    EXPECT_NE(GetObject(released.Get(), sizeof info, &info), 0);
}

TEST(Canvas, FillsWithSystemAndPlainColours)
{
    TSurface surface(4, 1);
    TCanvas& canvas = surface.Canvas();
    // A high byte of 0xFF marks a system colour whose index is in the low byte: 0x0F is
    // COLOR_BTNFACE. Other values, such as 0x1FFFFFFF below, pass through ColorToRGB unchanged.
    canvas.SetBrushColor(0xFF00000F); // button face
    canvas.FillRect({ 0, 0, 2, 1 });
    canvas.SetBrushColor(0x00123456);
    canvas.FillRect({ 2, 0, 4, 1 });
    EXPECT_EQ(surface.At(0, 0), PixelOf(GetSysColor(COLOR_BTNFACE)));
    EXPECT_EQ(surface.At(3, 0), 0x563412u);
    EXPECT_EQ(ColorToRGB(0xFF000005), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(ColorToRGB(0x1FFFFFFF), 0x1FFFFFFFu);
}

// Records what the canvas hands to a graphic.
class TRecordingGraphic : public TGraphic {
public:
    // Reads the colours from the DC while the call is running, so it sees the state the canvas
    // prepared for the graphic and not what is left afterwards.
    void Draw(TCanvas& canvas, const TRect& rect) override
    {
        Rects.push_back(rect);
        BackColour = GetBkColor(canvas.Handle());
        TextColour = GetTextColor(canvas.Handle());
    }
    bool GetEmpty() const override { return Empty; }
    int32_t GetWidth() const override { return 10; }
    int32_t GetHeight() const override { return 20; }
    void SetWidth(int32_t) override { }
    void SetHeight(int32_t) override { }
    void LoadFromStream(TStream&) override { }
    void SaveToStream(TStream&) override { }
    // Can be changed from outside, so that one object serves as both a full and an empty graphic
    // and its list of rectangles runs on across both.
    bool Empty = false;
    std::vector<TRect> Rects;
    COLORREF BackColour = 0;
    COLORREF TextColour = 0;
};

TEST(Canvas, DrawUsesTheGraphicsSizeAndSkipsEmptyOnes)
{
    TSurface surface(4, 4);
    TCanvas& canvas = surface.Canvas();
    canvas.SetBrushColor(0x00010203);
    canvas.SetFontColor(0xFF000008);
    TRecordingGraphic graphic;
    canvas.Draw(-3, 5, &graphic);
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(graphic.Rects.size(), 1u);
    EXPECT_EQ(graphic.Rects[0], (TRect { -3, 5, 7, 25 }));
    EXPECT_EQ(graphic.BackColour, 0x00010203u);
    EXPECT_EQ(graphic.TextColour, GetSysColor(COLOR_WINDOWTEXT));

    canvas.Draw(0, 0, nullptr);
    graphic.Empty = true;
    canvas.Draw(0, 0, &graphic);
    EXPECT_EQ(graphic.Rects.size(), 1u);
    // Stretch-draw has no emptiness test.
    canvas.StretchDraw({ 1, 2, 3, 4 }, &graphic);
    // A null graphic must be ignored here as well: of these two calls only the first adds a
    // rectangle.
    canvas.StretchDraw({ 1, 2, 3, 4 }, nullptr);
    ASSERT_EQ(graphic.Rects.size(), 2u);
    EXPECT_EQ(graphic.Rects[1], (TRect { 1, 2, 3, 4 }));
}

TEST(Canvas, CopyRectStretchesWithTheCopyMode)
{
    TSurface source(2, 1);
    source.Canvas().SetBrushColor(0x0000FF);
    source.Canvas().FillRect({ 0, 0, 1, 1 });
    source.Canvas().SetBrushColor(0x00FF00);
    source.Canvas().FillRect({ 1, 0, 2, 1 });
    TSurface dest(4, 2, 0xFFFFFF);
    dest.Canvas().CopyRect({ 0, 0, 4, 2 }, source.Canvas(), { 0, 0, 2, 1 });
    EXPECT_EQ(dest.Area(0, 0, 4, 1), (std::vector<TPixel> { 0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00 }));
    EXPECT_EQ(dest.At(3, 1), 0x00FF00u);
    dest.Fill(0x0000FF);
    // SRCPAINT combines source and target with OR: red from the source over the blue fill gives
    // 0xFF00FF, where a plain copy would give 0xFF0000.
    dest.Canvas().SetCopyMode(SRCPAINT);
    dest.Canvas().CopyRect({ 0, 0, 2, 1 }, source.Canvas(), { 0, 0, 2, 1 });
    EXPECT_EQ(dest.At(0, 0), 0xFF00FFu);
}

TEST(Canvas, ShrinkingDropsPixelsInsteadOfAndingThemAndKeepsAChosenMode)
{
    // Pairs white-black and black-white: ANDed they give two black pixels; dropped, exactly one
    // white; averaged (the bitmap's own shrinking), two greys.
    TSurface source(4, 1);
    for (int x : { 0, 3 }) {
        source.Canvas().SetBrushColor(0xFFFFFF);
        source.Canvas().FillRect({ x, 0, x + 1, 1 });
    }
    TBMPFixture f;
    f.Width = 4;
    f.Height = 1;
    f.Pixels = { 0xFFFFFF, 0, 0, 0xFFFFFF };
    TBitmap bitmap;
    Load(bitmap, MakeBMP(f));
    // The first pass shrinks with CopyRect from another canvas, the second with StretchDraw of a
    // bitmap. Each gets a fresh surface, so no stretch mode is left over from the other.
    for (int way = 0; way < 2; ++way) {
        TSurface dest(2, 1);
        // BLACKONWHITE is the mode a new DC starts with, and the one that ANDs dropped pixels
        // together; the test means nothing under another.
        ASSERT_EQ(GetStretchBltMode(dest.DC()), BLACKONWHITE);
        if (way == 0)
            dest.Canvas().CopyRect({ 0, 0, 2, 1 }, source.Canvas(), { 0, 0, 4, 1 });
        else
            dest.Canvas().StretchDraw({ 0, 0, 2, 1 }, &bitmap);
        const std::vector<TPixel> pixels = dest.Area(0, 0, 2, 1);
        EXPECT_NE(pixels, (std::vector<TPixel> { 0, 0 })) << way;
        // Only the canvas copy drops pixels. The bitmap averages, so for it the check above, that
        // the result is not all black, is enough.
        if (way == 0) {
            EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xFFFFFFu), 1);
        }
        // The canvas may change the mode for its own copy but must put it back. The HALFTONE calls
        // below check the same for a mode the owner of the DC chose.
        EXPECT_EQ(GetStretchBltMode(dest.DC()), BLACKONWHITE);
        SetStretchBltMode(dest.DC(), HALFTONE);
        dest.Canvas().CopyRect({ 0, 0, 2, 1 }, source.Canvas(), { 0, 0, 4, 1 });
        dest.Canvas().StretchDraw({ 0, 0, 2, 1 }, &bitmap);
        EXPECT_EQ(GetStretchBltMode(dest.DC()), HALFTONE);
    }
}

TEST(Bitmap, SurvivesDamagedFiles)
{
    for (const TDepthCase& c : kDepths)
        EXPECT_GT(LoadDamagedCopies<TBitmap>(MakeBMP(Sample(c).Fixture), 60, 1), 0) << c.Name;
}

TEST(Bitmap, ReleasesEveryGdiObject)
{
    const std::vector<uint8_t> good = MakeBMP(Sample({ "", 8, BI_RLE8, false, false }).Fixture);
    std::vector<uint8_t> bad = good;
    // Cuts the file inside the colour table, which starts at 54.
    bad.resize(60);
    // Made before the first count, so its own handles are in both counts and cancel out.
    TSurface surface(7, 3);
    const long before = FreeGdiHandles();
    // Each round ends by destroying the bitmap, so a handle lost anywhere in it, including by the
    // failed load and the resize, leaves the two counts unequal.
    for (int i = 0; i < 3; ++i) {
        TBitmap bitmap;
        Load(bitmap, good);
        surface.Canvas().StretchDraw({ 0, 0, 7, 3 }, &bitmap);
        bitmap.Canvas().FillRect({ 0, 0, 1, 1 });
        surface.Canvas().Draw(0, 0, &bitmap);
        ASSERT_THROW(Load(bitmap, bad), EInvalidGraphic);
        bitmap.SetSize(3, 3);
        TMemoryStream saved;
        bitmap.SaveToStream(saved);
    }
    EXPECT_EQ(FreeGdiHandles(), before);
}

} // namespace

TEST(Bitmap, ShrinkingKeepsTheColoursOfMaskedPixels)
{
    // Thirty-two bits with red in the lowest byte and blue in the third: the colours must not
    // depend on whether the picture is shrunk.
    TBMPFixture f;
    f.Width = 4;
    f.Height = 4;
    f.BitsPerPixel = 32;
    f.Compression = BI_BITFIELDS;
    f.Masks[0] = 0x0000FF;
    f.Masks[1] = 0x00FF00;
    f.Masks[2] = 0xFF0000;
    f.Pixels.assign(16, 0x0000FF);
    TBitmap bitmap;
    Load(bitmap, MakeBMP(f));
    TSurface surface(4, 4);
    surface.Canvas().Draw(0, 0, &bitmap);
    EXPECT_EQ(surface.At(3, 3), 0xFF0000u);
    // 0x0000FF under a red mask of 0xFF is red. A shrink that ignored the masks and took the low
    // byte for blue would give 0x0000FF here while the plain draw above stayed right.
    surface.Canvas().StretchDraw({ 0, 0, 2, 2 }, &bitmap);
    EXPECT_EQ(surface.At(1, 1), 0xFF0000u);
}

TEST(Bitmap, ShrinkingIntoAFramesBitsGivesTheBytesOfCopyingASeparateBitmap)
{
    // A 24-bit frame with device coordinates equal to its pixels gets the averaged picture in
    // its own bits; shifting the viewport by (7, 3) and the rectangle back sends the same pixels
    // through the separate bitmap and its copy.
    TBMPFixture f;
    f.Width = 37;
    f.Height = 23;
    // A fixed seed gives the same noise on every run, so a failure can be repeated. The shift by 8
    // below leaves the upper 24 bits, one full colour.
    uint32_t seed = 5;
    for (int i = 0; i < f.Width * f.Height; ++i) {
        seed = seed * 1664525u + 1013904223u;
        f.Pixels.push_back(seed >> 8);
    }
    TBitmap bitmap;
    Load(bitmap, MakeBMP(f));
    // All of them fit in the 33 x 25 frame and are smaller than the 37 x 23 picture; the last
    // keeps the full height and shrinks only the width.
    const TRect rects[] = { { 0, 0, 20, 11 }, { 3, 5, 17, 22 }, { 1, 2, 30, 9 }, { 0, 0, 31, 23 } };
    for (const bool topDown : { false, true })
        for (const TRect& rect : rects) {
            SCOPED_TRACE(::testing::Message() << (topDown ? "top-down " : "bottom-up ") << rect.Left << "," << rect.Top
                                              << "," << rect.Right << "," << rect.Bottom);
            std::vector<uint8_t> results[2];
            for (int way = 0; way < 2; ++way) {
                // A negative height makes the section top-down.
                const BITMAPINFO info = BitmapInfo(33, topDown ? -25 : 25, 24);
                void* bits = nullptr;
                TMemoryDC dc(CreateCompatibleDC(nullptr));
                TBitmapHandle section(CreateDIBSection(dc.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
                ASSERT_TRUE(section && bits);
                // A bitmap cannot be deleted while it is selected into a DC. Locals are destroyed
                // in reverse order, so this selection ends before the section and the DC do.
                TSelectObject select(dc.Get(), section.Get());
                // Rows are padded to four bytes: 33 * 3 = 99 becomes 100, and 25 rows make 2500
                // bytes.
                const size_t size = size_t((33 * 3 + 3) & ~3) * 25;
                // The known fill makes the whole section comparable, row padding and the
                // surroundings of the rectangle included, so a stray write by just one of the two
                // ways is found.
                std::memset(bits, 0x5A, size);
                TCanvas canvas(dc.Get());
                if (way == 1)
                    SetViewportOrgEx(dc.Get(), 7, 3, nullptr);
                // The viewport origin is added to logical coordinates: { 0, 0, 20, 11 } becomes {
                // -7, -3, 13, 8 } and lands on the same device pixels again.
                const TRect at
                    = way == 1 ? TRect { rect.Left - 7, rect.Top - 3, rect.Right - 7, rect.Bottom - 3 } : rect;
                canvas.StretchDraw(at, &bitmap);
                GdiFlush();
                // Copied out because the section's memory goes away at the end of this pass.
                results[way].assign(static_cast<uint8_t*>(bits), static_cast<uint8_t*>(bits) + size);
            }
            EXPECT_EQ(results[0], results[1]);
        }
}
