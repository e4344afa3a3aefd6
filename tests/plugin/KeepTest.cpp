// Paints that reuse what the previous paint made, through the real DLL: every outcome must be the
// one a fresh load and a fresh composition would give.
#include "tests/gif/GifEncoder.h"
#include "tests/plugin/HttpTestServer.h"
#include "tests/plugin/HugePictures.h"
#include "tests/plugin/JpegFixture.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <utility>

namespace {

constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);
constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void Solid(const std::string& path, int32_t width, int32_t height, COLORREF colour)
{
    WriteBmp(path, width, height, [&](int32_t, int32_t) { return colour; });
}

FILETIME LastWriteTime(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

void SetLastWriteTime(const std::string& path, const FILETIME& when)
{
    HANDLE file = CreateFileA(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
}

void FillHost(THostSurface& surface)
{
    RECT whole = { 0, 0, surface.Width(), surface.Height() };
    HBRUSH brush = CreateSolidBrush(HostFill);
    FillRect(surface.DC(), &whole, brush);
    DeleteObject(brush);
}

struct KeepTest : ::testing::Test {
    TTempFolder folder { "dt2vis-keep" };
    THostSurface surface { 40, 30, HostFill };
    TPaintHarness session { surface };
    const std::string picture = folder.File("picture.bmp");
    const std::string settings = "BackgroundColor=$1040F0|Fit=Stretch|ImageFile=" + picture;
    COLORREF PaintCentre(const std::string& more = "")
    {
        FillHost(surface);
        session.Paint(settings + more, 0, 0, 40, 30);
        return surface.Pixel(20, 15);
    }
};

} // namespace

TEST_F(KeepTest, AFileRewrittenInPlaceWithTheSameSizeAndTimeShowsItsNewPicture)
{
    ASSERT_TRUE(session.Ready());
    // A file within one block of the hash, and one of several read pieces. Its rows lie bottom up,
    // so a band of rows at the bottom changes the file's first bytes, at the top its last ones;
    // each band is one row of the 40 x 30 stretched picture.
    for (const auto& [width, height] : { std::pair { 8, 8 }, std::pair { 400, 300 } }) {
        Solid(picture, width, height, RGB(200, 0, 0));
        const FILETIME written = LastWriteTime(picture);
        EXPECT_EQ(PaintCentre(), RGB(200, 0, 0)) << width;
        EXPECT_EQ(PaintCentre(), RGB(200, 0, 0)) << width << ": a repeat paint shows the same";
        const int32_t band = std::max(1, height / 30);
        for (const bool bottom : { false, true }) {
            // Same size, same time, a few pixels different: only the bytes tell. Each file differs
            // from the one before in the band alone.
            const int32_t edge = bottom ? 29 : 0;
            WriteBmp(picture, width, height, [&](int32_t, int32_t y) {
                return (bottom ? y >= height - band : y < band) ? RGB(0, 0, 200) : RGB(200, 0, 0);
            });
            SetLastWriteTime(picture, written);
            EXPECT_EQ(PaintCentre(), RGB(200, 0, 0)) << width;
            EXPECT_EQ(surface.Pixel(20, edge), RGB(0, 0, 200)) << width << (bottom ? " bottom" : " top");
            Solid(picture, width, height, RGB(200, 0, 0));
            SetLastWriteTime(picture, written);
            EXPECT_EQ(PaintCentre(), RGB(200, 0, 0)) << width;
            EXPECT_EQ(surface.Pixel(20, edge), RGB(200, 0, 0)) << width << (bottom ? " bottom" : " top") << " undone";
        }
        // The whole picture changed, also at the same size and time.
        Solid(picture, width, height, RGB(0, 200, 0));
        SetLastWriteTime(picture, written);
        EXPECT_EQ(PaintCentre(), RGB(0, 200, 0)) << width;
    }
}

TEST_F(KeepTest, AFileThatIsGoneDrawsNothingAndOneThatTurnsBadGoesToTheFallback)
{
    ASSERT_TRUE(session.Ready());
    const std::string fallback = folder.File("fallback.bmp");
    Solid(fallback, 4, 4, RGB(0, 150, 150));
    const std::string withFallback = "|OnImageErrorShow=" + fallback;
    Solid(picture, 8, 8, RGB(200, 0, 0));
    EXPECT_EQ(PaintCentre(withFallback), RGB(200, 0, 0));
    DeleteFileA(picture.c_str());
    EXPECT_EQ(PaintCentre(withFallback), HostFill) << "a file that is gone draws nothing";
    Solid(picture, 8, 8, RGB(200, 0, 0));
    EXPECT_EQ(PaintCentre(withFallback), RGB(200, 0, 0)) << "and shows again when it is back";

    // Turning bad in place, at the same size: each error choice as for a fresh load, every time.
    std::vector<uint8_t> garbage(8 * 8 * 3 + 54, 0x5A);
    WriteBytes(picture, garbage);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(PaintCentre(withFallback), RGB(0, 150, 150)) << round;
        EXPECT_EQ(PaintCentre("|OnImageErrorShow=Nothing"), Background) << round;
        EXPECT_EQ(PaintCentre("|OnImageErrorShow=Last"), HostFill) << round;
        EXPECT_EQ(PaintCentre(), HostFill) << round;
    }
    // Emptied in place: there is nothing to map, so it is hashed as it is read, with the same
    // outcome every time.
    WriteBytes(picture, {});
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(PaintCentre(withFallback), RGB(0, 150, 150)) << "empty, round " << round;
    // The fallback is kept by the same rule: when it changes, the new one shows.
    Solid(fallback, 4, 4, RGB(150, 150, 0));
    EXPECT_EQ(PaintCentre(withFallback), RGB(150, 150, 0));
    WriteBytes(fallback, garbage);
    EXPECT_EQ(PaintCentre(withFallback), Background) << "a fallback that turns bad shows the background";
    Solid(picture, 8, 8, RGB(0, 0, 200));
    EXPECT_EQ(PaintCentre(withFallback), RGB(0, 0, 200)) << "a mended file shows itself again";
}

TEST_F(KeepTest, AChangedSettingOrBoundComposesAgain)
{
    ASSERT_TRUE(session.Ready());
    Solid(picture, 10, 6, RGB(200, 0, 0));
    const std::string base = "|Fit=Center";
    FillHost(surface);
    session.Paint(settings + base, 0, 0, 40, 30);
    EXPECT_EQ(surface.Pixel(0, 0), Background);
    EXPECT_EQ(surface.Pixel(20, 15), RGB(200, 0, 0));
    // Another background colour, including a system colour.
    FillHost(surface);
    session.Paint(settings + base + "|BackgroundColor=$00FF00", 0, 0, 40, 30);
    EXPECT_EQ(surface.Pixel(0, 0), RGB(0, 0xFF, 0));
    FillHost(surface);
    session.Paint(settings + base + "|BackgroundColor=clBtnFace", 0, 0, 40, 30);
    EXPECT_EQ(surface.Pixel(0, 0), GetSysColor(COLOR_BTNFACE));
    // Another fit.
    FillHost(surface);
    session.Paint(settings + "|Fit=None", 0, 0, 40, 30);
    EXPECT_EQ(surface.Pixel(0, 0), RGB(200, 0, 0));
    EXPECT_EQ(surface.Pixel(20, 15), Background);
    // Other bounds: the new rectangle is wholly overwritten, in the new place.
    FillHost(surface);
    session.Paint(settings + "|Fit=Stretch", 10, 5, 20, 10);
    EXPECT_EQ(surface.Pixel(5, 5), HostFill);
    EXPECT_EQ(surface.Pixel(10, 5), RGB(200, 0, 0));
    EXPECT_EQ(surface.Pixel(29, 14), RGB(200, 0, 0));
    EXPECT_EQ(surface.Pixel(30, 15), HostFill);
    // A repeat paint overwrites the whole rectangle again.
    FillHost(surface);
    session.Paint(settings + "|Fit=Stretch", 10, 5, 20, 10);
    EXPECT_TRUE(surface.AllPixels({ 10, 5, 30, 15 }, [](COLORREF p) { return p == RGB(200, 0, 0); }));
}

TEST_F(KeepTest, AnAnimatedGifShowsItsFirstFrameAtEveryPaint)
{
    ASSERT_TRUE(session.Ready());
    TTestGif gif;
    gif.Width = 8;
    gif.Height = 8;
    gif.GlobalColors = { 200, 0, 0, 0, 0, 200, 0, 200, 0, 0, 0, 0 };
    for (uint8_t index : { 0, 1, 2 }) {
        TTestFrame frame = SolidFrame(0, 0, 8, 8, index);
        frame.Delay = 1; // 10 ms
        if (index == 0)
            frame.LoopCount = 0;
        gif.Frames.push_back(frame);
    }
    const std::string file = folder.File("anim.gif");
    WriteBytes(file, EncodeGif(gif));
    const std::string gifSettings = "BackgroundColor=$1040F0|ImageFile=" + file;
    const char* fits[] = { "|Fit=Stretch", "|Fit=Tile", "|Fit=None" };
    for (int paint = 0; paint < 12; ++paint) {
        FillHost(surface);
        // Bounds and fit change now and then, so the kept picture is drawn again, later in its play.
        session.Paint(gifSettings + fits[paint % 3], 0, 0, 40 - paint / 4, 30);
        EXPECT_EQ(surface.Pixel(3, 3), RGB(200, 0, 0)) << paint;
        Sleep(25);
    }
}

TEST(KeepNetwork, TheRefreshLoadsTheNewCache)
{
    TTempFolder folder { "dt2vis-keepnet" };
    HttpTestServer server;
    const std::string cache = folder.File("cache.bmp");
    const auto bmp = [&](COLORREF colour) {
        const std::string scratch = folder.File("scratch.tmp");
        Solid(scratch, 8, 8, colour);
        FILE* in = std::fopen(scratch.c_str(), "rb");
        std::string bytes;
        for (int c; (c = std::fgetc(in)) != EOF;)
            bytes.push_back(static_cast<char>(c));
        std::fclose(in);
        return bytes;
    };
    THostSurface surface(16, 16, HostFill);
    TPaintHarness session(surface);
    ASSERT_TRUE(session.Ready());
    const std::string settings
        = "PathType=Network|Fit=Stretch|ImageFile=" + server.Url("/pic.bmp") + "|SaveNetImageAs=" + cache;
    server.Serve("/pic.bmp", { 200, bmp(RGB(200, 0, 0)) });
    session.Paint(settings, 0, 0, 16, 16);
    EXPECT_EQ(surface.Pixel(8, 8), RGB(200, 0, 0));
    server.Serve("/pic.bmp", { 200, bmp(RGB(0, 200, 0)) });
    session.Paint(settings, 0, 0, 16, 16);
    EXPECT_EQ(surface.Pixel(8, 8), RGB(200, 0, 0)) << "the cache is fresh";
    // Stale: downloaded again (same size), and the new picture shows.
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks { { now.dwLowDateTime, now.dwHighDateTime } };
    ticks.QuadPart -= 31ull * 60 * 10000000;
    SetLastWriteTime(cache, FILETIME { ticks.LowPart, ticks.HighPart });
    session.Paint(settings, 0, 0, 16, 16);
    EXPECT_EQ(surface.Pixel(8, 8), RGB(0, 200, 0));
    EXPECT_EQ(server.Requests(), 2);
}

TEST_F(KeepTest, AJpegThatFailsWhenFirstDrawnGoesThroughTheErrorChoice)
{
    ASSERT_TRUE(session.Ready());
    const std::string bad = folder.File("bad.jpg");
    WriteBytes(bad, JpegFailingAtFirstDraw());
    const std::string fallback = folder.File("fallback.bmp");
    Solid(fallback, 4, 4, RGB(0, 150, 150));
    const std::string jpegSettings = "BackgroundColor=$1040F0|Fit=Stretch|ImageFile=" + bad;
    const struct {
        std::string More;
        COLORREF Shows;
    } cases[] = {
        { "|OnImageErrorShow=" + fallback, RGB(0, 150, 150) },
        { "|OnImageErrorShow=Nothing", Background },
        { "|OnImageErrorShow=Last", HostFill },
        { "", HostFill },
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            FillHost(surface);
            session.Paint(jpegSettings + c.More, 0, 0, 40, 30);
            EXPECT_EQ(surface.Pixel(20, 15), c.Shows) << c.More << " round " << round;
        }
}

namespace {

// A picture drawn smaller is kept at the size it was drawn: one object's paints into a series of
// rectangles against a fresh object's paint of each. A rectangle that needs more than the kept
// picture holds (larger, or a part at its own size) loads the file again and shows exactly what a
// fresh load does; a smaller one reuses the kept picture, whose shrink is within a step or two.
struct TSizedPaint {
    const char* Fit;
    int32_t Width;
    int32_t Height;
    bool Exact; // needs more than the paint before it kept
};

std::unique_ptr<THostSurface> FreshPaint(const std::string& file, const TSizedPaint& paint)
{
    auto surface = std::make_unique<THostSurface>(420, 320, HostFill);
    TPaintHarness session(*surface);
    session.Paint(std::string("BackgroundColor=$1040F0|ImageFile=") + file + "|Fit=" + paint.Fit, 10, 10, paint.Width,
        paint.Height);
    return surface;
}

int LargestDifferenceIn(const THostSurface& a, const THostSurface& b, int32_t w, int32_t h)
{
    int largest = 0;
    for (int32_t y = 10; y < 10 + h; ++y)
        for (int32_t x = 10; x < 10 + w; ++x) {
            const COLORREF p = a.Pixel(x, y), q = b.Pixel(x, y);
            largest = std::max({ largest, std::abs(GetRValue(p) - GetRValue(q)), std::abs(GetGValue(p) - GetGValue(q)),
                std::abs(GetBValue(p) - GetBValue(q)) });
        }
    return largest;
}

} // namespace

TEST(KeepSize, APictureKeptSmallLoadsAgainForALargerRectangleAndShowsAsAFreshLoad)
{
    TTempFolder folder("dt2vis-keepsize");
    const int32_t w = 600, h = 400;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * w + x) * 3 + c] = static_cast<uint8_t>(
                    std::abs((x * (c + 1) + y * (3 - c)) % 400 - 200) + ((x / 16 + y / 16) % 2 ? 30 : 0));
    const std::string jpeg = folder.File("picture.jpg");
    WriteBytes(jpeg, jpegtest::EncodeJpeg(rgb.data(), w, h, { .Space = JCS_RGB, .Quality = 90 }));
    const std::string png = folder.File("picture.png");
    const std::string bmp = folder.File("picture.bmp");
    WriteBmp(bmp, w, h, [&](int32_t x, int32_t y) {
        const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        return RGB(p[0], p[1], p[2]);
    });
    std::vector<pngtest::Bytes> rows(static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y)
        rows[size_t(y)].assign(&rgb[size_t(y) * w * 3], &rgb[size_t(y + 1) * w * 3]);
    WriteBytes(png, pngtest::File(pngtest::Header(w, h, 8, 2), {}, pngtest::Unfiltered(rows)));
    // Interlaced, reduced as its passes decode.
    const std::string interlaced = folder.File("interlaced.png");
    WriteBytes(interlaced,
        pngtest::File(pngtest::Header(w, h, 8, 2, 1), {}, pngtest::InterlacedUnfiltered(rows, uint32_t(w), 24)));

    const TSizedPaint paints[] = { { "Stretch", 100, 75, true }, { "Stretch", 400, 300, true },
        { "Stretch", 60, 40, false }, { "Stretch", 60, 40, false }, { "None", 200, 150, true },
        { "Scale", 400, 300, true }, { "Center", 300, 200, true } };
    for (const std::string& file : { jpeg, png, interlaced, bmp }) {
        SCOPED_TRACE(file);
        THostSurface kept(420, 320, HostFill);
        TPaintHarness session(kept);
        for (const TSizedPaint& paint : paints) {
            SCOPED_TRACE(
                std::string(paint.Fit) + " " + std::to_string(paint.Width) + "x" + std::to_string(paint.Height));
            FillHost(kept);
            session.Paint(std::string("BackgroundColor=$1040F0|ImageFile=") + file + "|Fit=" + paint.Fit, 10, 10,
                paint.Width, paint.Height);
            const int largest = LargestDifferenceIn(kept, *FreshPaint(file, paint), paint.Width, paint.Height);
            // Measured: the JPEG 6 apart (its kept bitmap is of another DCT scale), the PNG and the
            // BMP 2 (two area shrinks after one another).
            EXPECT_LE(largest, paint.Exact ? 0 : 8);
        }
    }
}

// Bytes that fail for one frame are tried again for another: a picture beyond its budget at full
// size shows once it is drawn small.
TEST(KeepSize, BytesTooLargeForOneFrameStillLoadForASmallerOne)
{
    TTempFolder folder("dt2vis-keepsize-budget");
    const std::string file = folder.File("large.png");
    ASSERT_TRUE(hugetest::WriteHugePng(file, 6000, 6000)); // 288 MB with its alpha at full size
    THostSurface surface(220, 170, HostFill);
    TPaintHarness session(surface);
    const std::string settings = "BackgroundColor=$1040F0|OnImageErrorShow=Nothing|Fit=Stretch|ImageFile=" + file;
    session.Paint(settings, 10, 10, 6000, 6000);
    EXPECT_EQ(surface.Pixel(110, 85), Background) << "the whole picture loaded";
    session.Paint(settings, 10, 10, 200, 150);
    EXPECT_NE(surface.Pixel(110, 85), Background) << "the picture drawn small did not load";
}
