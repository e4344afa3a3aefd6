// Painting through the real DLL into a host DC: fit geometry, background, fallbacks, file names.
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <gtest/gtest.h>

namespace {

// Pixels are told apart by their blue byte: 0x20 is what the surface was filled with before
// painting, 0xF0 is the plugin's background and 0x80 is a picture. Keep the three different when
// changing a colour, or a check can pass on the wrong source.
constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);
// The setting's digits run red, green, blue, while a COLORREF keeps red in its lowest byte (here
// 0x00F04010), so the value goes through RGB() instead of being copied as hex.
constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0); // BackgroundColor=$1040F0
constexpr const char* BackgroundSetting = "BackgroundColor=$1040F0";
// Picture pixels carry blue 0x80 (and red/green that give their position), the background never.
bool IsPicture(COLORREF c)
{
    // Looking at blue alone also works after scaling: every source pixel has blue 0x80, so picking
    // or averaging them gives 0x80 again, while red and green change.
    return GetBValue(c) == 0x80;
}
COLORREF Positional(int32_t x, int32_t y)
{
    // Red and green wrap at 256, so column 300 looks like column 44. Tests that compare exact
    // positions therefore use pictures smaller than that; the larger ones are checked by blue
    // only.
    return RGB(x & 0xFF, y & 0xFF, 0x80);
}

std::string Settings(const std::string& file, const std::string& fit, const std::string& more = "")
{
    // Pass further settings without a leading bar, as it is added here only when there is
    // something to add. Settings("a.bmp", "None", "ImageExt=.bmp") ends in
    // "|ImageFile=a.bmp|Fit=None|ImageExt=.bmp".
    return std::string(BackgroundSetting) + "|ImageFile=" + file + "|Fit=" + fit + (more.empty() ? "" : "|" + more);
}

struct PaintTest : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so each starts with an empty folder and the
    // same file names can be used again. The folder goes after the test body's locals, which
    // includes the plugin objects.
    TTempFolder folder { "dt2vis-paint" };
};

} // namespace

TEST_F(PaintTest, FitModesPlaceThePicture)
{
    struct Case {
        const char* fit;
        // Picture width and height, then the width and height of the rectangle it is painted into.
        int32_t gw, gh, W, H;
        RECT expected; // picture pixels, relative to the rectangle
    };
    // Scale keeps the proportions and centres the result: 300x150 in 200x200 becomes 200x100 with
    // 50 rows free above and below. 10x20 in 200x50 grows to 25x50 and starts at (200 - 25) / 2 =
    // 87, truncated, yet 100x100 in 200x200 keeps its size. A name that matches no mode, which
    // includes "Stretch " with its trailing space, places the picture as None does.
    const Case cases[] = {
        { "None", 60, 40, 200, 100, { 0, 0, 60, 40 } },
        { "none", 300, 150, 200, 100, { 0, 0, 200, 100 } },
        { "Stretch", 60, 40, 200, 100, { 0, 0, 200, 100 } },
        { "Center", 60, 40, 200, 100, { 70, 30, 130, 70 } },
        { "Center", 111, 20, 100, 100, { 0, 40, 100, 60 } },
        { "Scale", 300, 150, 200, 200, { 0, 50, 200, 150 } },
        { "Scale", 150, 300, 200, 200, { 50, 0, 150, 200 } },
        { "Scale", 300, 150, 200, 50, { 50, 0, 150, 50 } },
        { "Scale", 100, 100, 200, 200, { 50, 50, 150, 150 } },
        { "Scale", 400, 400, 200, 100, { 50, 0, 150, 100 } },
        { "Scale", 10, 20, 200, 50, { 87, 0, 112, 50 } },
        { "Tile", 64, 64, 100, 100, { 0, 0, 100, 100 } },
        { "Fit matching nothing", 60, 40, 200, 100, { 0, 0, 60, 40 } },
        { "Stretch ", 60, 40, 200, 100, { 0, 0, 60, 40 } },
    };
    for (const Case& c : cases) {
        const std::string file = folder.File("picture.bmp");
        WriteBmp(file, c.gw, c.gh, Positional);
        // The rectangle sits inside a larger host surface, so nothing may spill outside it.
        THostSurface surface(c.W + 20, c.H + 20, HostFill);
        // Declared after the surface, so it is destroyed first, while the surface it was given
        // still exists. The other tests keep the same order.
        TPaintSession session(surface);
        ASSERT_TRUE(session.Ready());
        session.Paint(Settings(file, c.fit), 10, 10, c.W, c.H);
        const RECT found = surface.BoundsWhere(IsPicture);
        // The table counts from the rectangle's corner and the surface from its own, so the
        // painted offset of 10 is added on all four sides.
        const RECT expected
            = { c.expected.left + 10, c.expected.top + 10, c.expected.right + 10, c.expected.bottom + 10 };
        EXPECT_TRUE(EqualRect(&found, &expected))
            << c.fit << " " << c.gw << "x" << c.gh << " in " << c.W << "x" << c.H << ": got (" << found.left - 10
            << ", " << found.top - 10 << ", " << found.right - 10 << ", " << found.bottom - 10 << ")";
        // The whole rectangle is overwritten and nothing outside it is touched.
        const RECT inside = { 10, 10, 10 + c.W, 10 + c.H };
        // Picture and background both pass here; a gap left between them would still have the
        // host's colour.
        EXPECT_TRUE(surface.AllPixels(inside, [](COLORREF p) { return p != HostFill; })) << c.fit;
        EXPECT_TRUE(surface.AllPixels({ 0, 0, c.W + 20, 10 }, [](COLORREF p) { return p == HostFill; })) << c.fit;
        EXPECT_TRUE(surface.AllPixels({ 0, 10, 10, c.H + 20 }, [](COLORREF p) { return p == HostFill; })) << c.fit;
    }
}

// Checks single pixels, because the bounds of the blue area would be the same if the wrong columns
// of the picture were shown.
TEST_F(PaintTest, CenterShowsTheMiddleOfALargerPicture)
{
    const std::string file = folder.File("wide.bmp");
    WriteBmp(file, 111, 20, Positional);
    THostSurface surface(100, 100, HostFill);
    TPaintSession session(surface);
    session.Paint(Settings(file, "Center"), 0, 0, 100, 100);
    // x = (100 - 111) / 2 = -5, truncated toward zero: the frame's column 0 shows picture column 5.
    EXPECT_EQ(surface.Pixel(0, 40), Positional(5, 0));
    // Column 99 shows 99 + 5 = 104. Vertically the picture starts at (100 - 20) / 2 = 40, so row
    // 59 is its last row, 19, and row 39 is still background.
    EXPECT_EQ(surface.Pixel(99, 59), Positional(104, 19));
    EXPECT_EQ(surface.Pixel(50, 39), Background);
}

TEST_F(PaintTest, TileDrawsColumnByColumnAndClipsAtTheEdges)
{
    const std::string file = folder.File("tile.bmp");
    WriteBmp(file, 64, 64, Positional);
    // 100 cuts the second copy after 36 pixels, while 128 holds exactly two copies each way.
    for (const int32_t frame : { 100, 128 }) {
        THostSurface surface(frame, frame, HostFill);
        TPaintSession session(surface);
        session.Paint(Settings(file, "Tile"), 0, 0, frame, frame);
        for (const int32_t x : { 0, 64 })
            for (const int32_t y : { 0, 64 }) {
                EXPECT_EQ(surface.Pixel(x, y), Positional(0, 0)) << frame << ": copy at " << x << "," << y;
                // A point inside each copy shows that it is drawn unscaled. The furthest, (94,
                // 84), still lies within the smaller frame.
                EXPECT_EQ(surface.Pixel(x + 30, y + 20), Positional(30, 20));
            }
        // The last corner belongs to the second copy: pixel 99 shows picture pixel 35 in the cut
        // frame, and pixel 127 shows 63 in the exact one.
        EXPECT_EQ(surface.Pixel(frame - 1, frame - 1), Positional(frame - 1 - 64, frame - 1 - 64));
    }
}

TEST_F(PaintTest, ShrinkingKeepsTheColourOfFineDetail)
{
    // A one-pixel black and white checkerboard scaled to a quarter of its size must stay mid-grey:
    // stretching that ANDs (or ORs) the eliminated pixels turns it black (or white).
    const std::string file = folder.File("checker.bmp");
    // Each target pixel stands for a block of 4 x 4 source pixels, eight black and eight white,
    // whose mean is 127.5.
    WriteBmp(file, 128, 128, [](int32_t x, int32_t y) { return ((x + y) & 1) ? RGB(255, 255, 255) : RGB(0, 0, 0); });
    THostSurface surface(32, 32, HostFill);
    TPaintSession session(surface);
    session.Paint(Settings(file, "Stretch"), 0, 0, 32, 32);
    double sum = 0;
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            const COLORREF c = surface.Pixel(x, y);
            sum += (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3.0;
        }
    // The mean of the whole surface is compared, so single pixels may differ with the way of
    // scaling. An all-black result would give 0 and an all-white one 255, both far outside the
    // tolerance of 16.
    EXPECT_NEAR(sum / (32 * 32), 127.5, 16);
}

TEST_F(PaintTest, BackgroundColoursIncludingSystemColours)
{
    const std::string bad = folder.File("bad.bmp");
    // With a picture that cannot load and OnImageErrorShow=Nothing, only the background is
    // painted, so every pixel can be compared with it.
    WriteText(bad, "not a picture");
    struct Case {
        const char* colour;
        COLORREF expected;
    };
    // A high byte of FF makes the low byte a system colour index: $FF00000F is index 15,
    // COLOR_BTNFACE, the same colour as clBtnFace. The expected value is asked of Windows because
    // it depends on the machine's colours. An empty value gives black.
    const Case cases[] = {
        { "Crimson", RGB(0xDC, 0x14, 0x3C) },
        { "$FF8000", RGB(0xFF, 0x80, 0x00) },
        { "clBtnFace", GetSysColor(COLOR_BTNFACE) },
        { "$FF00000F", GetSysColor(COLOR_BTNFACE) },
        { "", RGB(0, 0, 0) },
    };
    for (const Case& c : cases) {
        THostSurface surface(40, 30, HostFill);
        TPaintSession session(surface);
        session.Paint("BackgroundColor=" + std::string(c.colour) + "|ImageFile=" + bad + "|OnImageErrorShow=Nothing", 0,
            0, 40, 30);
        EXPECT_TRUE(surface.AllPixels({ 0, 0, 40, 30 }, [&](COLORREF p) { return p == c.expected; })) << c.colour;
    }
}

TEST_F(PaintTest, FailureTable)
{
    const std::string good = folder.File("good.bmp");
    const std::string fallback = folder.File("fallback.bmp");
    const std::string bad = folder.File("bad.bmp");
    const std::string missing = folder.File("missing.bmp");
    WriteBmp(good, 30, 20, Positional);
    WriteBmp(fallback, 10, 10, [](int32_t, int32_t) { return RGB(1, 2, 0x80); });
    // The text starts with the BMP signature "BM", so only what follows it is wrong.
    WriteText(bad, "BM this is not really a bitmap");
    // A GIF of a 4 x 4 screen with a global table of two colours and no frame: nothing to draw.
    const std::string frameless = folder.File("frameless.gif");
    // The length is given because the data holds zero bytes; without it the string would end at
    // the first one. The 20 bytes are 6 of signature, 7 of screen description, 6 for the two
    // colours and the closing semicolon.
    WriteText(frameless, std::string("GIF89a\x04\0\x04\0\x80\0\0\0\0\0\xFF\xFF\xFF;", 20));

    // Nothing means that the host's pixels stay as they were, which is not the same as Background,
    // where the plugin paints its colour over them.
    enum class Shows { Nothing, Background, Fallback, Picture };
    struct Case {
        const char* name;
        std::string settings;
        Shows shows;
    };
    // A missing file leaves the host's pixels alone even with OnImageErrorShow=Nothing. A file
    // that is there but does not load follows the setting: absent or "last" in any case paints
    // nothing, "Nothing" paints the background, and a file name paints that file, or the
    // background if it fails too. The GIF without frames does not count as a failed load, so its
    // fallback is not used.
    const Case cases[] = {
        { "no image file", std::string(BackgroundSetting) + "|ImageFile=", Shows::Nothing },
        { "network without a cache name", Settings("http://127.0.0.1:9/x.bmp", "None", "PathType=Network"),
            Shows::Nothing },
        { "file does not exist", Settings(missing, "None", "OnImageErrorShow=Nothing"), Shows::Nothing },
        { "load fails, no fallback", Settings(bad, "None"), Shows::Nothing },
        { "load fails, LAST", Settings(bad, "None", "OnImageErrorShow=LAST"), Shows::Nothing },
        { "load fails, last", Settings(bad, "None", "OnImageErrorShow=last"), Shows::Nothing },
        { "load fails, Nothing", Settings(bad, "None", "OnImageErrorShow=Nothing"), Shows::Background },
        { "load fails, fallback loads", Settings(bad, "Stretch", "OnImageErrorShow=" + fallback), Shows::Fallback },
        { "load fails, fallback fails", Settings(bad, "None", "OnImageErrorShow=" + bad), Shows::Background },
        { "unknown extension, fallback", Settings(folder.File("good.tif"), "None", "OnImageErrorShow=Nothing"),
            Shows::Nothing },
        { "GIF without frames, fallback named", Settings(frameless, "Stretch", "OnImageErrorShow=" + fallback),
            Shows::Background },
        { "good picture", Settings(good, "None", "OnImageErrorShow=" + fallback), Shows::Picture },
    };
    for (const Case& c : cases) {
        THostSurface surface(50, 40, HostFill);
        TPaintSession session(surface);
        session.Paint(c.settings, 0, 0, 50, 40);
        const RECT all = { 0, 0, 50, 40 };
        switch (c.shows) {
        case Shows::Nothing:
            EXPECT_TRUE(surface.AllPixels(all, [](COLORREF p) { return p == HostFill; })) << c.name;
            break;
        case Shows::Background:
            EXPECT_TRUE(surface.AllPixels(all, [](COLORREF p) { return p == Background; })) << c.name;
            break;
        case Shows::Fallback:
            // Fitted by the same fit mode: stretched over the whole rectangle.
            EXPECT_TRUE(surface.AllPixels(all, [](COLORREF p) { return p == RGB(1, 2, 0x80); })) << c.name;
            break;
        case Shows::Picture:
            // (29, 19) is the last pixel of the 30x20 picture and (30, 20) the first one
            // diagonally past it, so the pair fixes both its size and its place.
            EXPECT_EQ(surface.Pixel(29, 19), Positional(29, 19)) << c.name;
            EXPECT_EQ(surface.Pixel(30, 20), Background) << c.name;
            break;
        }
    }
}

TEST_F(PaintTest, AFailedLoadNeverShowsThePreviousPicture)
{
    const std::string good = folder.File("good.bmp");
    const std::string bad = folder.File("bad.bmp");
    WriteBmp(good, 30, 20, Positional);
    WriteText(bad, "garbage");
    THostSurface surface(50, 40, HostFill);
    TPaintSession session(surface);
    session.Paint(Settings(good, "None"), 0, 0, 50, 40);
    EXPECT_EQ(surface.Pixel(5, 5), Positional(5, 5));
    // The surface is not refilled between the two paints and still holds the first picture.
    // OnImageErrorShow=Nothing makes the second paint cover it; without that setting a failed load
    // paints nothing and the old pixels would stay.
    session.Paint(Settings(bad, "None", "OnImageErrorShow=Nothing"), 0, 0, 50, 40);
    EXPECT_EQ(surface.Pixel(5, 5), Background);
}

TEST_F(PaintTest, FileNameIsPathPlusNamePlusExtensionWithNothingAdded)
{
    CreateDirectoryA(folder.File("pics").c_str(), nullptr);
    // This file lies beside the folder "pics", not in it: its name is what "pics" and "cat.bmp"
    // give when joined without a separator.
    WriteBmp(folder.File("picscat.bmp"), 8, 8, Positional);
    WriteBmp(folder.File("pics\\dog.bmp"), 8, 8, [](int32_t, int32_t) { return RGB(9, 9, 0x80); });
    {
        // ImagePath without a separator: the names run together.
        THostSurface surface(20, 20, HostFill);
        TPaintSession session(surface);
        session.Paint(Settings("cat.bmp", "None", "ImagePath=" + folder.File("pics")), 0, 0, 20, 20);
        EXPECT_EQ(surface.Pixel(3, 3), Positional(3, 3));
    }
    {
        THostSurface surface(20, 20, HostFill);
        TPaintSession session(surface);
        // Here the path brings its own backslash and the extension its own dot: "pics\" + "dog" +
        // ".bmp".
        session.Paint(Settings("dog", "None", "ImagePath=" + folder.File("pics\\") + "|ImageExt=.bmp"), 0, 0, 20, 20);
        EXPECT_EQ(surface.Pixel(3, 3), RGB(9, 9, 0x80));
        // The temporary folder's clean-up does not go into subfolders and can remove only empty
        // ones, so the file must go first or "pics" and its parent would be left behind.
        DeleteFileA(folder.File("pics\\dog.bmp").c_str());
        RemoveDirectoryA(folder.File("pics").c_str());
    }
}

TEST_F(PaintTest, SizesWithoutAreaDrawNothing)
{
    const std::string good = folder.File("good.bmp");
    WriteBmp(good, 30, 20, Positional);
    // Zero, negative width, negative height, and a size whose 10,000,000,000 pixels do not fit a
    // 32-bit count. All must leave the host's pixels alone.
    for (const auto& size :
        { std::pair { 0, 10 }, std::pair { -5, 10 }, std::pair { 10, -1 }, std::pair { 100000, 100000 } }) {
        THostSurface surface(20, 20, HostFill);
        TPaintSession session(surface);
        session.Paint(Settings(good, "Tile"), 0, 0, size.first, size.second);
        EXPECT_TRUE(surface.AllPixels({ 0, 0, 20, 20 }, [](COLORREF p) { return p == HostFill; }))
            << size.first << "x" << size.second;
    }
}

// Files as users name them: a path in double quotes (what "Copy as path" gives), and a picture
// saved under another format's extension, which loads by what its bytes say it is. An extension
// that names no format stays a failed load.
TEST_F(PaintTest, QuotedPathsAndPicturesUnderAnotherFormatsExtensionShow)
{
    const std::string bmp = folder.File("picture.bmp");
    WriteBmp(bmp, 30, 20, Positional);
    std::vector<uint8_t> bmpBytes;
    {
        FILE* in = std::fopen(bmp.c_str(), "rb");
        uint8_t buffer[4096];
        // Reads until fread returns 0, adding only the bytes it got, since the last block is
        // usually shorter than the buffer.
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            bmpBytes.insert(bmpBytes.end(), buffer, buffer + got);
        std::fclose(in);
    }
    pngtest::Bytes rows;
    for (int32_t y = 0; y < 20; ++y) {
        // Each PNG row starts with its filter type; 0 means that the bytes after it are stored
        // unchanged. The pixels have the same colours as Positional, so one check serves both
        // formats.
        rows.push_back(0);
        for (int32_t x = 0; x < 30; ++x)
            rows.insert(rows.end(), { static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x80 });
    }
    // Eight bits a channel and colour type 2, RGB without alpha, match the three bytes written for
    // each pixel above.
    const pngtest::Bytes png = pngtest::File(pngtest::Header(30, 20, 8, 2), {}, rows);
    // Returns the full path, so a row of the table below can create its file and name it in one
    // expression. All the files exist before the first paint.
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteFileBytes(folder.File(name), bytes);
        return folder.File(name);
    };
    const struct {
        const char* Name;
        std::string File;
        bool Shows;
    } cases[] = {
        { "quoted path", "\"" + bmp + "\"", true },
        { "PNG bytes named .jpg", write("png.jpg", png), true },
        { "PNG bytes named .gif", write("png.gif", png), true },
        { "BMP bytes named .png", write("bmp.png", bmpBytes), true },
        { "BMP bytes named .webp", write("bmp.webp", bmpBytes), true },
        { "PNG bytes named .tif", write("png.tif", png), false },
    };
    for (const auto& c : cases) {
        THostSurface surface(50, 40, HostFill);
        TPaintSession session(surface);
        session.Paint(Settings(c.File, "None", "OnImageErrorShow=Nothing"), 0, 0, 50, 40);
        if (c.Shows) {
            EXPECT_EQ(surface.Pixel(29, 19), Positional(29, 19)) << c.Name;
            EXPECT_EQ(surface.Pixel(30, 20), Background) << c.Name;
        } else {
            // The .tif file does exist, so this is a failed load that shows the background; a
            // missing file would have left the host's colour.
            EXPECT_EQ(surface.Pixel(29, 19), Background) << c.Name;
        }
    }
}
