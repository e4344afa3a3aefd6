// Small files that would cost without end: each must end its load (or its first draw) at once with
// EInvalidGraphic, so the paint's fallback applies, or draw inside its target only. The files are
// made here; with DT2VIS_WRITE_REGRESSIONS set to a folder, the test writes every one of them
// there as NAME.bad.EXT or NAME.good.EXT (the copies kept in tests/regressions/platform).
#include "jpeg/JPEGImage.h"
#include "metafile/Metafile.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/MemoryBudget.h"
#include "platform/Stream.h"
#include "tests/jpeg/JpegWriter.h"
#include "tests/platform/GdiTestSupport.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr TPixel kGrey = 0x808080;

// A Windows metafile record: its function and its parameter words.
struct TWinRecord {
    uint16_t Function;
    std::vector<int> Params;
};

void PutWord(std::vector<uint8_t>& out, int word)
{
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
}

void PutLong(std::vector<uint8_t>& out, uint32_t value)
{
    PutWord(out, static_cast<int>(value & 0xFFFF));
    PutWord(out, static_cast<int>(value >> 16));
}

// A placeable metafile: the 22-byte header with the bounding box at unitsPerInch, the metafile
// header (one object slot), the records and the end record. sizeSlack words are added to the size
// the metafile header gives.
std::vector<uint8_t> PlaceableMetafile(
    TRect box, int unitsPerInch, const std::vector<TWinRecord>& records, int sizeSlack = 0)
{
    std::vector<uint8_t> body;
    uint32_t largest = 3;
    for (const TWinRecord& r : records) {
        const auto words = static_cast<uint32_t>(3 + r.Params.size());
        largest = std::max(largest, words);
        PutLong(body, words);
        PutWord(body, r.Function);
        for (int p : r.Params)
            PutWord(body, p);
    }
    PutLong(body, 3);
    PutWord(body, 0);

    std::vector<uint8_t> out;
    const int header[10] = { 0xCDD7, 0x9AC6, 0, box.Left, box.Top, box.Right, box.Bottom, unitsPerInch, 0, 0 };
    int checksum = 0;
    for (int word : header) {
        PutWord(out, word);
        checksum ^= word & 0xFFFF;
    }
    PutWord(out, checksum);
    PutWord(out, 1);
    PutWord(out, 9);
    PutWord(out, 0x300);
    PutLong(out, static_cast<uint32_t>((18 + body.size()) / 2 + sizeSlack));
    PutWord(out, 1);
    PutLong(out, largest);
    PutWord(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A window of this origin and extent, a red brush selected, then an ellipse or a rectangle. The
// records keep their parameters in reverse order.
std::vector<TWinRecord> Filled(uint16_t shape, int origin, int extent, TRect bounds)
{
    return {
        { META_SETWINDOWORG, { origin, origin } },
        { META_SETWINDOWEXT, { extent, extent } },
        { META_CREATEBRUSHINDIRECT, { BS_SOLID, 0x00FF, 0, 0 } },
        { META_SELECTOBJECT, { 0 } },
        { shape, { bounds.Bottom, bounds.Right, bounds.Top, bounds.Left } },
    };
}

// An enhanced metafile recorded by GDI with a frame of width x height screen pixels.
std::vector<uint8_t> RecordEnhanced(int width, int height, const std::function<void(HDC)>& draw)
{
    TScreenDC screen;
    const RECT frame
        = { 0, 0, MulDiv(width, GetDeviceCaps(screen.Get(), HORZSIZE) * 100, GetDeviceCaps(screen.Get(), HORZRES)) - 1,
              MulDiv(height, GetDeviceCaps(screen.Get(), VERTSIZE) * 100, GetDeviceCaps(screen.Get(), VERTRES)) - 1 };
    HDC dc = CreateEnhMetaFileA(screen.Get(), nullptr, &frame, nullptr);
    draw(dc);
    TEnhMetafileHandle metafile(CloseEnhMetaFile(dc));
    std::vector<uint8_t> bytes(GetEnhMetaFileBits(metafile.Get(), 0, nullptr));
    GetEnhMetaFileBits(metafile.Get(), static_cast<UINT>(bytes.size()), bytes.data());
    return bytes;
}

void FillGreen(HDC dc, RECT area)
{
    TBrushHandle green(CreateSolidBrush(RGB(0, 255, 0)));
    FillRect(dc, &area, green.Get());
}

// Makes every bounds an enhanced metafile states, the header's and its records', claim the
// records stay inside the frame. The records' points are left as they are.
void UnderstateBounds(std::vector<uint8_t>& bytes)
{
    const auto frameBounds = [&](size_t at) {
        Poke<LONG>(bytes, at, 0);
        Poke<LONG>(bytes, at + 4, 0);
        Poke<LONG>(bytes, at + 8, 10);
        Poke<LONG>(bytes, at + 12, 10);
    };
    frameBounds(offsetof(ENHMETAHEADER, rclBounds));
    for (size_t at = 0; at + 8 <= bytes.size();) {
        DWORD type = 0, size = 0;
        std::memcpy(&type, &bytes[at], 4);
        std::memcpy(&size, &bytes[at + 4], 4);
        if (type == EMR_POLYGON16 || type == EMR_POLYGON)
            frameBounds(at + offsetof(EMRPOLYGON16, rclBounds));
        if (size == 0 || type == EMR_EOF)
            break;
        at += size;
    }
}

// A small JPEG whose frame header is made to declare another size; its scans stay those of the
// small picture, so nothing large is ever encoded.
std::vector<uint8_t> JPEGDeclaring(int width, int height, bool progressive)
{
    jpegtest::TJpegOptions options;
    options.Progressive = progressive;
    return jpegtest::DeclaringSize(
        jpegtest::EncodeFlatJpeg(16, 16, 0x80, options), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

// An 8-bit run-length BMP of this size whose only run ends the bitmap.
std::vector<uint8_t> RunLengthBMP(int width, int height)
{
    TBMPFixture f;
    f.Width = 1;
    f.Height = 1;
    f.BitsPerPixel = 8;
    f.Compression = BI_RLE8;
    f.Colors.resize(256);
    f.Pixels = { 0 };
    std::vector<uint8_t> bytes = MakeBMP(f);
    Poke<LONG>(bytes, 18, width);
    Poke<LONG>(bytes, 22, height);
    return bytes;
}

template <typename Graphic> void Load(Graphic& graphic, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    graphic.LoadFromStream(stream);
}

// The files kept as regressions. Each bad one must fail to load with the given text; each good one
// must load and draw.
struct THostileFile {
    const char* Name;
    std::vector<uint8_t> (*Make)();
    const char* FailureText; // null for a good file
};

const char* const kInvalidMetafile = "Metafile is not valid";

const THostileFile kFiles[] = {
    // The whole 16-bit box at one unit per inch: more than six million pixels a side.
    { "ellipse-65535-units-at-1-per-inch.bad.wmf",
        [] {
            return PlaceableMetafile({ -32768, -32768, 32767, 32767 }, 1,
                Filled(META_ELLIPSE, -32768, 32767, { -32768, -32768, 32767, 32767 }));
        },
        kInvalidMetafile },
    // A 100-pixel picture whose window is one unit: its ellipse is millions of pixels across.
    { "ellipse-far-outside-a-small-frame.bad.wmf",
        [] {
            return PlaceableMetafile(
                { 0, 0, 100, 100 }, 96, Filled(META_ELLIPSE, 0, 1, { -32768, -32768, 32767, 32767 }));
        },
        kInvalidMetafile },
    // A frame of a hundred metres.
    { "frame-of-100-metres.bad.emf",
        [] {
            HDC dc = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
            Rectangle(dc, 0, 0, 10, 10);
            TEnhMetafileHandle small(CloseEnhMetaFile(dc));
            std::vector<uint8_t> bytes(GetEnhMetaFileBits(small.Get(), 0, nullptr));
            GetEnhMetaFileBits(small.Get(), static_cast<UINT>(bytes.size()), bytes.data());
            Poke<LONG>(bytes, offsetof(ENHMETAHEADER, rclFrame.right), 10000000);
            Poke<LONG>(bytes, offsetof(ENHMETAHEADER, rclFrame.bottom), 10000000);
            return bytes;
        },
        kInvalidMetafile },
    // A 100-pixel picture whose ellipse is millions of pixels across, though its header says it
    // stays inside the frame.
    { "ellipse-far-outside-a-small-frame-header-understates.bad.emf",
        [] {
            std::vector<uint8_t> bytes = RecordEnhanced(100, 100, [](HDC dc) {
                TBrushHandle red(CreateSolidBrush(RGB(255, 0, 0)));
                const HGDIOBJ previous = SelectObject(dc, red.Get());
                Ellipse(dc, -3000000, -3000000, 3000000, 3000000);
                SelectObject(dc, previous);
            });
            UnderstateBounds(bytes);
            return bytes;
        },
        kInvalidMetafile },
    // The metafile header's size counts the placeable header too, as some writers have it.
    { "size-counts-the-placeable-header.good.wmf",
        [] {
            std::vector<TWinRecord> records = Filled(META_RECTANGLE, 0, 40, { 0, 0, 40, 30 });
            records[1].Params = { 30, 40 };
            return PlaceableMetafile({ 0, 0, 40, 30 }, 96, records, 11);
        },
        nullptr },
    // A progressive picture declaring 12 000 x 12 000: 432 MB of bitmap and as much of coefficients.
    // Refused whole (as here, with no target), and shown when painted shrunk, most of its
    // coefficients in a temporary file.
    { "progressive-12000x12000.good.jpg", [] { return JPEGDeclaring(12000, 12000, true); }, SPictureTooLarge },
    // Two bytes of runs for 900 MB of pixels: refused whole (as here, with no target), and shown when
    // painted shrunk, which unpacks the runs a row at a time and keeps only the shrunk picture.
    { "runs-for-30000x30000.good.bmp", [] { return RunLengthBMP(30000, 30000); }, SPictureTooLarge },
};

std::unique_ptr<TGraphic> GraphicFor(const std::string& name)
{
    const std::string extension = name.substr(name.rfind('.') + 1);
    if (extension == "wmf" || extension == "emf")
        return std::make_unique<TMetafile>();
    if (extension == "jpg")
        return std::make_unique<TJPEGImage>();
    return std::make_unique<TBitmap>();
}

class HostileFile : public testing::TestWithParam<THostileFile> { };

TEST_P(HostileFile, EndsWithAFailureOrDrawsInsideItsTarget)
{
    const THostileFile& file = GetParam();
    const std::vector<uint8_t> bytes = file.Make();
    if (const char* folder = std::getenv("DT2VIS_WRITE_REGRESSIONS"))
        std::ofstream(std::string(folder) + "\\" + file.Name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_LT(bytes.size(), 200u * 1024);

    std::unique_ptr<TGraphic> graphic = GraphicFor(file.Name);
    if (file.FailureText) {
        try {
            Load(*graphic, bytes);
            FAIL() << "loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), file.FailureText);
        }
        EXPECT_TRUE(graphic->GetEmpty());
        return;
    }
    Load(*graphic, bytes);
    TSurface surface(60, 50, kGrey);
    surface.Canvas().Draw(10, 10, graphic.get());
    EXPECT_EQ(surface.At(12, 12), 0xFF0000u);
    EXPECT_EQ(surface.At(48, 38), 0xFF0000u);
    EXPECT_EQ(surface.At(9, 9), kGrey);
    EXPECT_EQ(surface.At(51, 41), kGrey);
}

INSTANTIATE_TEST_SUITE_P(Regressions, HostileFile, testing::ValuesIn(kFiles), [](const auto& info) {
    std::string name = info.param.Name;
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    return name;
});

TEST(HostileMetafile, RecordsThatResetTheClipStillDrawOnlyInsideTheTarget)
{
    // The records drop every clipping and fill far beyond the 40 x 30 frame on all sides.
    const std::vector<uint8_t> bytes = RecordEnhanced(40, 30, [](HDC dc) {
        SelectClipRgn(dc, nullptr);
        FillGreen(dc, { -20, -20, 60, 50 });
    });
    TMetafile metafile;
    Load(metafile, bytes);
    TSurface surface(70, 60, kGrey);
    // The canvas's own clipping stays in force too.
    IntersectClipRect(surface.DC(), 0, 0, 45, 60);
    surface.Canvas().Draw(10, 10, &metafile);
    SelectClipRgn(surface.DC(), nullptr);
    EXPECT_EQ(surface.At(10, 10), 0x00FF00u);
    EXPECT_EQ(surface.At(44, 39), 0x00FF00u);
    for (const auto& [x, y] : { std::pair { 9, 20 }, { 20, 9 }, { 45, 20 }, { 20, 40 }, { 0, 0 }, { 69, 59 } })
        EXPECT_EQ(surface.At(x, y), kGrey) << x << "," << y;
    // Drawn again, nothing of the clipping it set is left on the canvas.
    surface.Canvas().Draw(30, 30, &metafile);
    EXPECT_EQ(surface.At(65, 55), 0x00FF00u);
}

TEST(HostileMetafile, AStretchThatWouldMakeItsDrawingTooLargeRaises)
{
    // Its records draw four times as wide as its frame: fine at a few hundred pixels, refused
    // when stretched so far that the drawing would pass 65 536 pixels. The drawing is measured from
    // the records, whatever the file says of its bounds.
    for (const bool understated : { false, true }) {
        std::vector<uint8_t> bytes = RecordEnhanced(100, 100, [](HDC dc) {
            TBrushHandle green(CreateSolidBrush(RGB(0, 255, 0)));
            TGdiPenHandle pen(CreatePen(PS_NULL, 0, 0));
            const HGDIOBJ previousBrush = SelectObject(dc, green.Get());
            const HGDIOBJ previousPen = SelectObject(dc, pen.Get());
            const POINT wide[] = { { -150, 0 }, { 250, 0 }, { 250, 100 }, { -150, 100 } };
            Polygon(dc, wide, 4);
            SelectObject(dc, previousBrush);
            SelectObject(dc, previousPen);
        });
        if (understated)
            UnderstateBounds(bytes);
        TMetafile metafile;
        Load(metafile, bytes);
        EXPECT_GE(metafile.Drawing().Width, 400) << understated;
        TSurface surface(50, 50, kGrey);
        surface.Canvas().StretchDraw({ 0, 0, 400, 50 }, &metafile);
        EXPECT_EQ(surface.At(25, 25), 0x00FF00u) << understated;
        EXPECT_THROW(surface.Canvas().StretchDraw({ 0, 0, 20000, 50 }, &metafile), EInvalidGraphic) << understated;
        EXPECT_NO_THROW(surface.Canvas().StretchDraw({ 0, 0, 16000, 50 }, &metafile)) << understated;
    }
}

// Counted against one picture's budget, what a progressive file keeps of its coefficients in
// memory decides: all of them while they take up to 128 MiB and fit beside the bitmap, else a
// share of 8 MiB, the rest in a temporary file. The same size loads as a single-scan file but not
// as a progressive one only where the bitmap leaves less than that share.
TEST(HostileJPEG, TheBudgetCountsTheCoefficientsKeptInMemory)
{
    struct TCase {
        int Side;
        bool Progressive;
        bool Loads;
    };
    // At 24 bits, 6 000 x 6 000 is 103 MiB of bitmap and as much of 4:2:0 coefficients, all in
    // memory; 8 000 x 8 000 is 183 MiB and as much, spilled; 9 400 x 9 400 is 253 MiB of bitmap.
    constexpr TCase kCases[] = {
        { 6000, true, true },
        { 8000, false, true },
        { 8000, true, true },
        { 9400, false, true },
        { 9400, true, false },
        { 9500, false, false },
    };
    for (const TCase& c : kCases) {
        TJPEGImage image;
        const std::vector<uint8_t> bytes = JPEGDeclaring(c.Side, c.Side, c.Progressive);
        if (c.Loads) {
            EXPECT_NO_THROW(Load(image, bytes)) << c.Side << (c.Progressive ? " progressive" : "");
            EXPECT_EQ(image.GetWidth(), c.Side);
        } else {
            EXPECT_THROW(Load(image, bytes), EInvalidGraphic) << c.Side << (c.Progressive ? " progressive" : "");
        }
    }
}

} // namespace
