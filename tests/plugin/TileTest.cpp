// The Tile mode drawn once and doubled must give exactly the pixels of drawing every copy, and a
// kept picture must be neither decoded nor drawn again while nothing changed.
#include "gif/GIFImage.h"
#include "jpeg/JPEGImage.h"
#include "platform/Bitmap.h"
#include "platform/DibHeader.h"
#include "platform/Exceptions.h"
#include "platform/GdiHandles.h"
#include "platform/Picture.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/Paint.h"
#include "png/pngimage.h"
#include "tests/gif/GifEncoder.h"
#include "tests/plugin/JpegFixture.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Checks drawing shortcuts by comparing pixels with those of a longer way, and checks the plugin's
// kept picture by counting loads and draws. The fixture registers the PNG and GIF classes with
// TPicture; the pixel tests write generated pictures into a temporary folder, load them by file
// name, draw them into frames filled with this backdrop and compare the bits. The test of the kept
// picture drives the whole plugin instead, with a graphic class that counts.
constexpr TColor Backdrop = 0x00F04010;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A frame of W x H filled with the backdrop, as a paint makes it.
std::unique_ptr<TBitmap> Frame(int32_t W, int32_t H)
{
    auto frame = std::make_unique<TBitmap>();
    frame->SetBitsPerPixel(24);
    frame->SetSize(W, H);
    frame->Canvas().SetBrushColor(Backdrop);
    frame->Canvas().FillRect({ 0, 0, W, H });
    return frame;
}

std::vector<uint8_t> Pixels(TBitmap& frame)
{
    // GDI may still hold drawing calls in a batch; without the flush the bits read below could
    // lack the last of them.
    GdiFlush();
    // Rows of a 24-bit bitmap are padded to a multiple of four bytes: a width of 77 needs 231
    // bytes and takes (231 + 3) & ~3 = 232.
    const size_t stride = (static_cast<size_t>(frame.GetWidth()) * 3 + 3) & ~size_t(3);
    const auto* bits = static_cast<const uint8_t*>(frame.Bits());
    return { bits, bits + stride * frame.GetHeight() };
}

// Pictures whose every pixel differs from its neighbours, with transparent parts where the format
// has them.
// Rows of `channels` bytes per pixel, each byte given by value(x, y, channel); built byte by byte
// (GCC 12 misreads inserts of short lists into a growing vector as overflows).
std::vector<pngtest::Bytes> Rows(
    uint32_t w, uint32_t h, int channels, const std::function<uint8_t(uint32_t, uint32_t, int)>& value)
{
    std::vector<pngtest::Bytes> rows(h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                rows[y].push_back(value(x, y, c));
    return rows;
}

std::vector<uint8_t> RgbaPng(uint32_t w, uint32_t h)
{
    const auto value = [](uint32_t x, uint32_t y, int c) {
        // Alpha is 0 on every third diagonal and otherwise runs in steps of 40 up to 240, so
        // transparent and half transparent pixels lie side by side. Pixel (1, 0) becomes 37, 0, 0
        // with alpha 40.
        const uint8_t rgba[4]
            = { uint8_t(x * 37), uint8_t(y * 53), uint8_t(x * y), uint8_t((x + y) % 3 == 0 ? 0 : 40 * (x % 7)) };
        return rgba[c];
    };
    return pngtest::File(pngtest::Header(w, h, 8, 6), {}, pngtest::Unfiltered(Rows(w, h, 4, value)));
}

std::vector<uint8_t> KeyedPng(uint32_t w, uint32_t h)
{
    const auto value = [](uint32_t x, uint32_t y, int c) {
        // Key pixels are pure blue, the colour that the tRNS chunk declares transparent as three
        // 16-bit samples. The others have a blue of 7 and so can't match it by accident.
        const bool key = (x * 3 + y) % 4 == 0;
        const uint8_t rgb[3] = { uint8_t(key ? 0 : 100 + x), uint8_t(key ? 0 : y * 9), uint8_t(key ? 255 : 7) };
        return rgb[c];
    };
    return pngtest::File(pngtest::Header(w, h, 8, 2), pngtest::Chunk("tRNS", { 0, 0, 0, 0, 0, 255 }),
        pngtest::Unfiltered(Rows(w, h, 3, value)));
}

std::vector<uint8_t> TransparentGif(int w, int h)
{
    TTestGif gif;
    gif.Width = w;
    gif.Height = h;
    gif.GlobalColors = { 250, 0, 0, 0, 250, 0, 0, 0, 250, 9, 9, 9 };
    TTestFrame frame = SolidFrame(0, 0, w, h, 0);
    // Spreads the four colour indexes over the frame. In a width of 13 the first row begins 0, 3,
    // 2, so its second pixel has index 3, which is made transparent below.
    for (int i = 0; i < w * h; ++i)
        frame.Pixels[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + i / w) % 4);
    frame.Transparent = 3;
    gif.Frames.push_back(frame);
    return EncodeGif(gif);
}

class TileTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. LoadFromFile is given nothing but a path, so
    // the formats have to be registered before a test loads a PNG or GIF.
    static void SetUpTestSuite()
    {
        PNGModuleInitialize();
        GIFModuleInitialize();
        TPicture::RegisterFileFormat("png", "test", &CreateGraphic<TPNGObject>);
        TPicture::RegisterFileFormat("gif", "test", &CreateGraphic<TGIFImage>);
    }
    TTempFolder folder { "dt2vis-tile" };
};

} // namespace

TEST_F(TileTest, DoubledCopiesEqualTileByTileDrawing)
{
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    };
    const std::string bmp = folder.File("scratch.bmp");
    const auto bmpBytes = [&](int32_t w, int32_t h) {
        WriteBmp(bmp, w, h, [](int32_t x, int32_t y) { return RGB(x * 41, y * 23, (x ^ y) * 5); });
        FILE* in = std::fopen(bmp.c_str(), "rb");
        std::vector<uint8_t> bytes;
        for (int c; (c = std::fgetc(in)) != EOF;)
            bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(in);
        return bytes;
    };
    const Case pictures[] = {
        { "odd.bmp", bmpBytes(7, 5) },
        { "one.bmp", bmpBytes(1, 1) },
        { "wide.bmp", bmpBytes(61, 3) },
        { "large.bmp", bmpBytes(90, 70) },
        { "alpha.png", RgbaPng(9, 11) },
        { "alphalarge.png", RgbaPng(80, 13) },
        { "keyed.png", KeyedPng(5, 3) },
        { "transparent.gif", TransparentGif(13, 7) },
    };
    const std::pair<int32_t, int32_t> frames[] = { { 64, 48 }, { 1, 1 }, { 3, 97 }, { 127, 2 }, { 77, 65 } };
    for (const Case& c : pictures) {
        const std::string file = folder.File(c.Name);
        WriteBytes(file, c.Bytes);
        TPicture picture;
        picture.LoadFromFile(file);
        TGraphic* graphic = picture.Graphic();
        ASSERT_TRUE(graphic) << c.Name;
        for (const auto& [W, H] : frames) {
            SCOPED_TRACE(::testing::Message() << c.Name << " in " << W << "x" << H);
            // The long way: every copy drawn, column by column, each column from the top.
            auto expected = Frame(W, H);
            const int32_t gw = graphic->GetWidth(), gh = graphic->GetHeight();
            // The bound is inclusive so that a partly visible last copy is drawn: 64 / 7 is 9, and
            // column 9 starts at 63. When the width divides evenly, the extra column starts at the
            // frame's edge and is clipped away.
            for (int32_t col = 0; col <= W / gw; ++col)
                for (int32_t row = 0; row <= H / gh; ++row)
                    expected->Canvas().Draw(col * gw, row * gh, graphic);
            auto doubled = Frame(W, H);
            // Copying finished pixels suits transparent pictures because the backdrop is one even
            // colour: a copied tile brings its blended background along, and that is the same
            // everywhere. Over a patterned background the two ways would differ.
            DrawTiled(doubled->Canvas(), graphic, W, H);
            EXPECT_TRUE(Pixels(*expected) == Pixels(*doubled));
        }
    }
}

namespace {

// Counts its loads and draws; draws a colour read from the file's first byte.
class TCountingGraphic : public TGraphic {
public:
    void Draw(TCanvas& canvas, const TRect& rect) override
    {
        ++Draws;
        RECT r = { rect.Left, rect.Top, rect.Right, rect.Bottom };
        HBRUSH brush = CreateSolidBrush(RGB(m_colour, 0, 0));
        FillRect(canvas.Handle(), &r, brush);
        DeleteObject(brush);
    }
    bool GetEmpty() const override { return false; }
    int32_t GetWidth() const override { return 4; }
    int32_t GetHeight() const override { return 4; }
    void SetWidth(int32_t) override { }
    void SetHeight(int32_t) override { }
    void LoadFromStream(TStream& stream) override
    {
        ++Loads;
        stream.ReadBuffer(&m_colour, 1);
    }
    void SaveToStream(TStream&) override { }
    // Static because the plugin creates the graphic itself and the test never holds the object.
    // The totals run on across instances, so the test sets them to zero before its first paint.
    static inline int Loads = 0;
    static inline int Draws = 0;

private:
    uint8_t m_colour = 0;
};

} // namespace

TEST_F(TileTest, AKeptPictureIsNeitherDecodedNorDrawnAgainWhileNothingChanged)
{
    TPicture::RegisterFileFormat("counting", "test", &CreateGraphic<TCountingGraphic>);
    const std::string file = folder.File("picture.counting");
    WriteText(file, std::string(1, '\x90') + std::string(100000, 'x'));
    THostSurface surface(20, 20, RGB(0, 0, 0));
    auto* plugin = new TDT2Vis_Images;
    plugin->AddRef();
    plugin->Initialize(surface.DC());
    // Sets the whole settings string and the bounds again for each paint, so an unchanged count
    // shows that setting equal values does not discard the kept picture. The result is the running
    // totals of loads and draws, not those of one paint.
    const auto paint = [&](const std::string& more, int32_t width) {
        const std::string settings = "Fit=Stretch|ImageFile=" + file + more;
        plugin->SetSettings(settings.c_str());
        plugin->SetBounds(0, 0, width, 20);
        plugin->Paint();
        return std::pair { TCountingGraphic::Loads, TCountingGraphic::Draws };
    };
    TCountingGraphic::Loads = TCountingGraphic::Draws = 0;
    EXPECT_EQ(paint("", 20), std::pair(1, 1));
    EXPECT_EQ(paint("", 20), std::pair(1, 1)) << "a repeat paint";
    EXPECT_EQ(surface.Pixel(10, 10), RGB(0x90, 0, 0));
    EXPECT_EQ(paint("", 10), std::pair(1, 2)) << "other bounds compose again";
    EXPECT_EQ(paint("|BackgroundColor=Red", 10), std::pair(1, 3)) << "another background too";
    EXPECT_EQ(paint("|BackgroundColor=Red|OnImageErrorShow=Nothing", 10), std::pair(1, 3))
        << "a setting that does not shape the frame";
    // The last byte changes: same size, new bytes, loaded again.
    WriteText(file, std::string(1, '\x90') + std::string(99999, 'x') + "y");
    // The first byte is the same, so the colour on the surface would not reveal the reload; the
    // counts have to.
    EXPECT_EQ(paint("|BackgroundColor=Red", 10), std::pair(2, 4));
    WriteText(file, std::string(1, '\x40') + std::string(99999, 'x') + "y");
    EXPECT_EQ(paint("|BackgroundColor=Red", 10), std::pair(3, 5));
    EXPECT_EQ(surface.Pixel(5, 10), RGB(0x40, 0, 0));
    // Initialize forgets what was kept.
    plugin->Initialize(surface.DC());
    // The file is unchanged since the last paint, so the extra load comes from Initialize alone.
    EXPECT_EQ(paint("", 10), std::pair(4, 6));
    plugin->Finalize();
    plugin->Release();
}

TEST_F(TileTest, TheDamagedJpegLoadsAndFailsOnlyWhenFirstDrawn)
{
    // The fixture of the paint tests' failed first draw: it must get past the load.
    const std::string file = folder.File("bad.jpg");
    WriteBytes(file, JpegFailingAtFirstDraw());
    TJPEGImage jpeg;
    // An assertion, because the throw expected below means something only if the load itself went
    // through.
    ASSERT_NO_THROW(jpeg.LoadFromFile(file));
    auto frame = Frame(16, 16);
    EXPECT_THROW(frame->Canvas().StretchDraw({ 0, 0, 16, 16 }, &jpeg), EInvalidGraphic);
}

TEST_F(TileTest, BlendingIntoTheFramesBitsEqualsBlendingThroughGdiCopies)
{
    // A 24-bit frame is blended in its own bits; a 32-bit one through the system's copies.
    const std::string file = folder.File("alpha.png");
    WriteBytes(file, RgbaPng(23, 17));
    TPicture picture;
    picture.LoadFromFile(file);
    // In order: natural size; natural size hanging over the left edge; enlarged and cut off at the
    // top, right and bottom; reduced to 7 x 4; enlarged with most of it outside the 41 x 33 frame.
    const TRect rects[]
        = { { 0, 0, 23, 17 }, { -5, 3, 18, 20 }, { 4, -2, 60, 41 }, { 10, 9, 17, 13 }, { 30, 20, 80, 90 } };
    for (const TRect& rect : rects) {
        SCOPED_TRACE(::testing::Message() << rect.Left << "," << rect.Top << "," << rect.Right << "," << rect.Bottom);
        auto direct = Frame(41, 33);
        TBitmap wide;
        wide.SetBitsPerPixel(32);
        wide.SetSize(41, 33);
        wide.Canvas().SetBrushColor(Backdrop);
        wide.Canvas().FillRect({ 0, 0, 41, 33 });
        // A top-down 24-bit section is blended in its bits too, its rows the other way round.
        const BITMAPINFO info = BitmapInfo(41, -33, 24);
        void* downBits = nullptr;
        TMemoryDC downDC(CreateCompatibleDC(nullptr));
        TBitmapHandle down(CreateDIBSection(downDC.Get(), &info, DIB_RGB_COLORS, &downBits, nullptr, 0));
        ASSERT_TRUE(down && downBits);
        // Declared after the DC and the bitmap and so destroyed before them; a bitmap should not
        // be deleted while it is selected into a DC.
        TSelectObject selectDown(downDC.Get(), down.Get());
        TCanvas downCanvas(downDC.Get());
        downCanvas.SetBrushColor(Backdrop);
        downCanvas.FillRect({ 0, 0, 41, 33 });
        direct->Canvas().StretchDraw(rect, picture.Graphic());
        wide.Canvas().StretchDraw(rect, picture.Graphic());
        downCanvas.StretchDraw(rect, picture.Graphic());
        GdiFlush();
        const auto* a = static_cast<const uint8_t*>(direct->Bits());
        const auto* b = static_cast<const uint8_t*>(wide.Bits());
        const auto* c = static_cast<const uint8_t*>(downBits);
        const size_t strideA = (41 * 3 + 3) & ~3;
        int differences = 0, topDownDifferences = 0;
        for (int32_t y = 0; y < 33; ++y)
            for (int32_t x = 0; x < 41; ++x) {
                // Compares blue, green and red and leaves out the fourth byte of the 32-bit pixel,
                // which has no counterpart in the 24-bit frame.
                differences += std::memcmp(a + y * strideA + x * 3, b + y * 41 * 4 + x * 4, 3) != 0;
                // The first row in memory is the bottom one in a and the top one in c, so row y of
                // a pairs with row 32 - y of c: 0 with 32, 32 with 0.
                topDownDifferences += std::memcmp(a + y * strideA + x * 3, c + (32 - y) * strideA + x * 3, 3) != 0;
            }
        EXPECT_EQ(differences, 0);
        EXPECT_EQ(topDownDifferences, 0);
    }
}
