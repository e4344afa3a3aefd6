// The metafile picture: enhanced, placeable and plain Windows metafiles recorded by GDI, played
// into memory DCs; and the platform's entries of the picture registry.
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/Icon.h"
#include "platform/Metafile.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "tests/platform/GdiTestSupport.h"
#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// A colour that DrawPicture does not use, so a pixel still showing it was not drawn on.
constexpr TPixel kGrey = 0x808080;

// A 40 x 30 picture: red, with a blue top-right quarter.
void DrawPicture(HDC dc)
{
    TBrushHandle red(CreateSolidBrush(RGB(255, 0, 0)));
    TBrushHandle blue(CreateSolidBrush(RGB(0, 0, 255)));
    const RECT all = { 0, 0, 40, 30 };
    const RECT quarter = { 20, 0, 40, 15 };
    FillRect(dc, &all, red.Get());
    // Filled after the red, so it covers it; in the other order no blue would be left.
    FillRect(dc, &quarter, blue.Get());
}

// Records of many kinds (pens, lines, polygons, text, a bitmap, a region, a pattern brush), so
// damaged copies reach the checks of each.
void DrawManyRecords(HDC dc)
{
    DrawPicture(dc);
    TGdiPenHandle pen(CreatePen(PS_DASH, 1, RGB(0, 128, 0)));
    const HGDIOBJ previous = SelectObject(dc, pen.Get());
    const POINT line[] = { { 1, 1 }, { 30, 5 }, { 12, 25 } };
    Polyline(dc, line, 3);
    const POINT shapes[] = { { 2, 2 }, { 9, 2 }, { 5, 9 }, { 20, 20 }, { 28, 20 }, { 24, 28 } };
    // One count per polygon; together they must equal the six points above.
    const INT counts[] = { 3, 3 };
    PolyPolygon(dc, shapes, counts, 2);
    Ellipse(dc, 4, 4, 16, 12);
    TextOutA(dc, 3, 3, "Hi", 2);
    // One advance for each of the three characters passed to ExtTextOutW.
    const INT spacing[] = { 5, 5, 5 };
    const RECT clip = { 0, 10, 30, 30 };
    ExtTextOutW(dc, 5, 15, ETO_CLIPPED, &clip, L"abc", 3, spacing);
    // A GDI object cannot be deleted while it is selected, so the old pen goes back in before the
    // handle's destructor runs.
    SelectObject(dc, previous);

    BITMAPINFO info {};
    // Rows of a DIB are padded to four bytes: two 24-bit pixels take 6 bytes, padded to 8, and two
    // rows make the 16 given as the image size.
    info.bmiHeader = { sizeof(BITMAPINFOHEADER), 2, 2, 1, 24, BI_RGB, 16, 0, 0, 0, 0 };
    const uint8_t pixels[16] = { 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0 };
    StretchDIBits(dc, 30, 20, 8, 8, 0, 0, 2, 2, pixels, &info, DIB_RGB_COLORS, SRCCOPY);
    TBrushHandle pattern(CreateDIBPatternBrushPt(&info, DIB_RGB_COLORS));
    TRegionHandle region(CreateRectRgn(25, 2, 35, 12));
    FillRgn(dc, region.Get(), pattern.Get());
    SelectClipRgn(dc, region.Get());
    Rectangle(dc, 0, 0, 40, 30);
    // A null region removes the clipping, so the file holds a record that sets a clip and one that
    // resets it.
    SelectClipRgn(dc, nullptr);
}

// Shapes each with a brush and a pen of their own, the colours and modes set between them, as
// drawing programs write them; some brushes hatched, some pens wide or dotted, some text.
void DrawShapesInTheirOwnColours(HDC dc)
{
    // The fixed seed gives the same shapes on each run, so a difference in pixels can be
    // reproduced.
    uint32_t seed = 7;
    const auto next = [&](int range) {
        seed = seed * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after a few steps, so they are shifted out
        // before the remainder is taken.
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    const auto colour = [&] { return RGB(next(256), next(256), next(256)); };
    for (int i = 0; i < 60; ++i) {
        TBrushHandle brush(i % 5 == 4 ? CreateHatchBrush(HS_DIAGCROSS, colour()) : CreateSolidBrush(colour()));
        // The cycles of three and four combine dotted pens with widths 0 to 3. GDI draws a dotted
        // pen wider than one pixel as a solid line.
        TGdiPenHandle pen(CreatePen(i % 3 == 0 ? PS_DOT : PS_SOLID, i % 4, colour()));
        // At times a stock object is selected instead, which a metafile record names by a constant
        // and not by a slot of the object table.
        const HGDIOBJ previousBrush = SelectObject(dc, i % 8 == 7 ? GetStockObject(GRAY_BRUSH) : brush.Get());
        const HGDIOBJ previousPen = SelectObject(dc, i % 7 == 6 ? GetStockObject(NULL_PEN) : pen.Get());
        // The modes change on cycles of different lengths, so they meet in many combinations. The
        // stars get both fill modes: i = 4 is filled by winding, i = 7 alternately.
        SetBkMode(dc, i % 2 ? OPAQUE : TRANSPARENT);
        SetBkColor(dc, colour());
        SetROP2(dc, i % 6 == 5 ? R2_XORPEN : R2_COPYPEN);
        SetPolyFillMode(dc, i % 4 < 2 ? WINDING : ALTERNATE);
        // The corner lies within 100 x 70 and the size s runs from 6 to 45.
        const int x = next(100), y = next(70), s = 6 + next(40);
        if (i % 3 == 0) {
            Ellipse(dc, x, y, x + s, y + s * 2 / 3);
        } else if (i % 3 == 1) {
            // A five-pointed star, whose middle the fill mode decides.
            const POINT star[] = { { x + s / 2, y }, { x + s * 4 / 5, y + s }, { x, y + s * 2 / 5 },
                { x + s, y + s * 2 / 5 }, { x + s / 5, y + s } };
            Polygon(dc, star, 5);
        } else {
            Rectangle(dc, x, y, x + s, y + s / 2);
        }
        // Holds for i = 1, 16, 31 and 46. At 31 the selected brush is the stock grey one, so a
        // player that filled the region with the selected brush would show a different colour.
        if (i % 15 == 1) {
            // Regions are filled and framed with a brush of the table, not the selected one.
            TRegionHandle region(CreateEllipticRgn(x - 10, y - 10, x + s, y + s));
            FillRgn(dc, region.Get(), brush.Get());
            FrameRgn(dc, region.Get(), brush.Get(), 3, 2);
        }
        if (i % 10 == 0) {
            SetTextColor(dc, colour());
            TextOutA(dc, x, y, "Aa", 2);
        }
        // Both objects are deselected before their handles go out of scope at the end of this
        // pass; otherwise GDI would refuse to delete them.
        SelectObject(dc, previousBrush);
        SelectObject(dc, previousPen);
    }
}

// The bytes of what draw records into a new enhanced or Windows metafile.
template <typename TDraw> std::vector<uint8_t> RecordEnhanced(TDraw draw)
{
    // With no reference device GDI records for the screen, and with no frame it takes the frame
    // from the bounds of what is drawn. EnhancedMetafile gives both, because its tests need a
    // known size.
    HDC dc = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
    draw(dc);
    TEnhMetafileHandle metafile(CloseEnhMetaFile(dc));
    // The first call, without a buffer, returns the number of bytes; the second one fills the
    // vector.
    std::vector<uint8_t> bytes(GetEnhMetaFileBits(metafile.Get(), 0, nullptr));
    GetEnhMetaFileBits(metafile.Get(), static_cast<UINT>(bytes.size()), bytes.data());
    return bytes;
}

// Records in memory. The bytes begin with the 18-byte metafile header, with no placeable header
// before it, and there is no window extent unless draw sets one.
template <typename TDraw> std::vector<uint8_t> RecordWindows(TDraw draw)
{
    HDC dc = CreateMetaFileA(nullptr);
    draw(dc);
    TMetafileHandle metafile(CloseMetaFile(dc));
    std::vector<uint8_t> bytes(GetMetaFileBitsEx(metafile.Get(), 0, nullptr));
    GetMetaFileBitsEx(metafile.Get(), static_cast<UINT>(bytes.size()), bytes.data());
    return bytes;
}

// This and the three functions below fix the drawing, so that each can be used as a plain function
// pointer in the test tables.
std::vector<uint8_t> ShapesEnhanced()
{
    return RecordEnhanced(DrawShapesInTheirOwnColours);
}

std::vector<uint8_t> ShapesWindows()
{
    return RecordWindows(DrawShapesInTheirOwnColours);
}

std::vector<uint8_t> ManyRecordsEnhanced()
{
    return RecordEnhanced(DrawManyRecords);
}

std::vector<uint8_t> ManyRecordsWindows()
{
    return RecordWindows(DrawManyRecords);
}

std::vector<uint8_t> EnhancedMetafile()
{
    // The frame of 40 x 30 screen pixels, in hundredths of a millimetre.
    TScreenDC screen;
    // The device's size is in millimetres, hence the factor of 100. On a screen 508 mm and 1920
    // pixels wide, 40 pixels are 40 * 50800 / 1920 = 1058 units. One is taken off because the
    // frame includes its right and bottom edges.
    const RECT frame
        = { 0, 0, MulDiv(40, GetDeviceCaps(screen.Get(), HORZSIZE) * 100, GetDeviceCaps(screen.Get(), HORZRES)) - 1,
              MulDiv(30, GetDeviceCaps(screen.Get(), VERTSIZE) * 100, GetDeviceCaps(screen.Get(), VERTRES)) - 1 };
    HDC dc = CreateEnhMetaFileA(screen.Get(), nullptr, &frame, nullptr);
    DrawPicture(dc);
    TEnhMetafileHandle metafile(CloseEnhMetaFile(dc));
    std::vector<uint8_t> bytes(GetEnhMetaFileBits(metafile.Get(), 0, nullptr));
    GetEnhMetaFileBits(metafile.Get(), static_cast<UINT>(bytes.size()), bytes.data());
    return bytes;
}

// The window extent of 40 x 30 is the only size a plain Windows metafile states. The placeable
// form has a 22-byte header put in front, whose box and units per inch give a physical size.
std::vector<uint8_t> WindowsMetafile(bool placeable)
{
    HDC dc = CreateMetaFileA(nullptr);
    SetWindowOrgEx(dc, 0, 0, nullptr);
    SetWindowExtEx(dc, 40, 30, nullptr);
    DrawPicture(dc);
    TMetafileHandle metafile(CloseMetaFile(dc));
    std::vector<uint8_t> bytes(GetMetaFileBitsEx(metafile.Get(), 0, nullptr));
    GetMetaFileBitsEx(metafile.Get(), static_cast<UINT>(bytes.size()), bytes.data());
    if (!placeable)
        return bytes;
    // Key, handle, bounding box (0, 0, 40, 30) at 96 units per inch, reserved, checksum.
    WORD header[11] = { 0xCDD7, 0x9AC6, 0, 0, 0, 40, 30, 96, 0, 0, 0 };
    // The checksum is the XOR of the ten words before it. The key words give 0xCDD7 ^ 0x9AC6 =
    // 0x5711, and 40, 30 and 96 turn that into 0x5747. The last element starts at zero, so it can
    // collect the result.
    for (int i = 0; i < 10; ++i)
        header[10] ^= header[i];
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(header) + 22);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// A metafile of one line drawn over and over: the line record a recorder wrote, repeated in
// place so that the whole file holds `records` records (the header and the end included). Record
// floods are what a small file can hold millions of.
uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    // Copied and not read through a cast pointer, because records of a Windows metafile start at
    // even offsets that need not be multiples of four. Four bytes must remain at the offset.
    std::memcpy(&value, &bytes[at], 4);
    return value;
}

void Write32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    std::memcpy(&bytes[at], &value, 4);
}

// Puts the copies in front of the record at line and leaves the original, so the file gains
// exactly that many records. The sizes are in bytes; the header fields are left for the caller to
// correct.
std::vector<uint8_t> RepeatRecord(std::vector<uint8_t> bytes, size_t line, size_t lineSize, size_t copies)
{
    // Taken out first, since inserting into bytes moves its contents.
    const std::vector<uint8_t> record(
        bytes.begin() + static_cast<ptrdiff_t>(line), bytes.begin() + static_cast<ptrdiff_t>(line + lineSize));
    std::vector<uint8_t> repeated;
    repeated.reserve(record.size() * copies);
    for (size_t i = 0; i < copies; ++i)
        repeated.insert(repeated.end(), record.begin(), record.end());
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(line), repeated.begin(), repeated.end());
    return bytes;
}

// The number of records must be at least what the recorder writes by itself, because the
// difference is unsigned. For both kinds the file is first recorded with one line, then the
// missing records are added as copies of it.
std::vector<uint8_t> LineFlood(bool enhanced, size_t records)
{
    if (enhanced) {
        std::vector<uint8_t> bytes = RecordEnhanced([](HDC dc) {
            MoveToEx(dc, 0, 0, nullptr);
            LineTo(dc, 30, 20);
        });
        // An enhanced record starts with its type and then its size in bytes, so adding the size
        // leads to the next record. The walk ends because the recording contains a line.
        size_t at = 0;
        while (Read32(bytes, at) != EMR_LINETO)
            at += Read32(bytes, at + 4);
        // The header keeps its record count at offset 52 and that count includes the header
        // itself. If the recorder wrote 4 records, a file of 500 001 needs 499 997 copies.
        const size_t have = Read32(bytes, 52);
        bytes = RepeatRecord(bytes, at, Read32(bytes, at + 4), records - have);
        Write32(bytes, 48, static_cast<uint32_t>(bytes.size())); // the file's size
        Write32(bytes, 52, static_cast<uint32_t>(records));
        return bytes;
    }
    std::vector<uint8_t> bytes = RecordWindows([](HDC dc) {
        SetWindowExtEx(dc, 40, 30, nullptr);
        LineTo(dc, 30, 20);
    });
    // Records begin after the 18-byte header. Each starts with its size in 16-bit words, four
    // bytes long, followed by its function word, hence the doubled step and the look at offset 4.
    size_t at = 18;
    size_t have = 0;
    size_t line = 0;
    for (uint32_t words; (words = Read32(bytes, at)) != 0 && at < bytes.size(); at += words * 2) {
        // Counted before the test for the end record, so that the end is part of the count. The
        // metafile header is not.
        ++have;
        // The function is stored low byte first, so the two halves are compared separately.
        if (bytes[at + 4] == (META_LINETO & 0xFF) && bytes[at + 5] == META_LINETO >> 8)
            line = at;
        if (bytes[at + 4] == 0 && bytes[at + 5] == 0)
            break;
    }
    bytes = RepeatRecord(bytes, line, Read32(bytes, line) * 2, records - have);
    // The other header fields still hold: a repeated line is no larger than the largest record and
    // adds no object.
    Write32(bytes, 6, static_cast<uint32_t>(bytes.size() / 2)); // the size in words
    return bytes;
}

void Load(TMetafile& metafile, const std::vector<uint8_t>& bytes)
{
    TMemoryStream stream(bytes);
    metafile.LoadFromStream(stream);
}

// Enhanced is what the loaded picture has to report about its own kind.
struct TKind {
    const char* Name;
    std::vector<uint8_t> (*Make)();
    bool Enhanced;
};

const TKind kKinds[] = {
    { "Enhanced", EnhancedMetafile, true },
    { "Placeable", [] { return WindowsMetafile(true); }, false },
    { "Plain", [] { return WindowsMetafile(false); }, false },
};

class MetafileKind : public testing::TestWithParam<TKind> { };

// The 40 x 30 picture is doubled into a box from (5, 5) to (85, 65), so the blue quarter covers x
// from 45 to 85 and y from 5 to 35. The samples take the blue, the red on its left and below it,
// and the border outside the box.
TEST_P(MetafileKind, HasItsSizeAndPlaysStretched)
{
    TMetafile metafile;
    Load(metafile, GetParam().Make());
    EXPECT_EQ(metafile.Enhanced(), GetParam().Enhanced);
    // One pixel of difference is allowed, because a physical size is rounded on its way to pixels
    // and back.
    EXPECT_NEAR(metafile.GetWidth(), 40, 1);
    EXPECT_NEAR(metafile.GetHeight(), 30, 1);

    TSurface surface(90, 70, kGrey);
    surface.Canvas().StretchDraw({ 5, 5, 85, 65 }, &metafile);
    EXPECT_EQ(surface.At(10, 60), 0xFF0000u);
    EXPECT_EQ(surface.At(80, 10), 0x0000FFu);
    EXPECT_EQ(surface.At(30, 10), 0xFF0000u);
    EXPECT_EQ(surface.At(80, 40), 0xFF0000u);
    EXPECT_EQ(surface.At(2, 2), kGrey);
    EXPECT_EQ(surface.At(87, 67), kGrey);

    TMemoryStream saved;
    metafile.SaveToStream(saved);
    // The file is recorded anew for the comparison, so recording the same drawing twice has to
    // give the same bytes.
    EXPECT_EQ(saved.Data(), GetParam().Make());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MetafileKind, testing::ValuesIn(kKinds), [](const auto& info) { return std::string(info.param.Name); });

// Enhanced selects the file that Apply receives. The offsets in a damage fit only that layout.
struct TDamage {
    const char* Name;
    bool Enhanced;
    void (*Apply)(std::vector<uint8_t>&);
};

// For Windows files the offsets count the 22-byte placeable header: 10 is the box's right edge, 14
// the units per inch, 22 the metafile header's type and 28 its size. An enhanced file ends in a
// 20-byte end record; setting the second byte of its size turns 20 into 276, past the end of the
// file. A Windows end record is three words with the function last, so 0x1E there makes it a
// SaveDC record and leaves the file without an end.
constexpr TDamage kDamages[] = {
    { "Empty", true, [](std::vector<uint8_t>& b) { b.clear(); } },
    { "TruncatedEnhanced", true, [](std::vector<uint8_t>& b) { b.resize(b.size() - 8); } },
    { "EnhancedSignature", true, [](std::vector<uint8_t>& b) { b[40] = 'X'; } },
    { "EnhancedHeaderOnly", true, [](std::vector<uint8_t>& b) { b.resize(60); } },
    { "TruncatedPlaceable", false, [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); } },
    { "PlaceableZeroInch", false, [](std::vector<uint8_t>& b) { b[14] = b[15] = 0; } },
    { "PlaceableEmptyBox", false, [](std::vector<uint8_t>& b) { b[10] = b[11] = 0; } },
    { "MetaHeaderType", false, [](std::vector<uint8_t>& b) { b[22] = 7; } },
    { "MetaHeaderSize", false, [](std::vector<uint8_t>& b) { b[28] = b[29] = b[30] = b[31] = 0xFF; } },
    { "EnhancedRecordSize", true, [](std::vector<uint8_t>& b) { b[b.size() - 20 + 5] = 0x01; } },
    { "EnhancedWithoutEnd", true, [](std::vector<uint8_t>& b) { b[b.size() - 20] = EMR_SAVEDC; } },
    { "WindowsRecordSize", false, [](std::vector<uint8_t>& b) { b[22 + 18 + 2] = 0x7F; } },
    { "WindowsWithoutEnd", false, [](std::vector<uint8_t>& b) { b[b.size() - 2] = 0x1E; } },
    { "Garbage", false, [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0x5A); } },
};

class MetafileDamage : public testing::TestWithParam<TDamage> { };

// Starts from a loaded enhanced picture. When a damaged Windows file fails, Enhanced() still being
// true shows that the earlier picture was not replaced.
TEST_P(MetafileDamage, RaisesAndKeepsThePreviousPicture)
{
    TMetafile metafile;
    Load(metafile, EnhancedMetafile());
    std::vector<uint8_t> bytes = GetParam().Enhanced ? EnhancedMetafile() : WindowsMetafile(true);
    GetParam().Apply(bytes);
    try {
        Load(metafile, bytes);
        FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Metafile is not valid");
    }
    EXPECT_TRUE(metafile.Enhanced());
    EXPECT_FALSE(metafile.GetEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, MetafileDamage, testing::ValuesIn(kDamages), [](const auto& info) { return std::string(info.param.Name); });

// The records are played as the system's player plays them: the same pixels wherever the picture
// is drawn, and the same drawing measured when it is loaded.
TEST(Metafile, PlaysAndMeasuresAsTheSystemsPlayerDoes)
{
    const struct {
        const char* Name;
        std::vector<uint8_t> (*Make)();
    } files[] = {
        { "many records, enhanced", ManyRecordsEnhanced },
        { "many records, Windows", ManyRecordsWindows },
        { "shapes, enhanced", ShapesEnhanced },
        { "shapes, Windows", ShapesWindows },
        { "placeable", [] { return WindowsMetafile(true); } },
    };
    // Plays with the system's player under the same limits as the picture's own drawing.
    // SetMetaRgn turns the target's clip into the meta region, which records cannot widen when
    // they reset the clip region, and RestoreDC takes it away again.
    const auto systemPlay = [](HDC dc, HENHMETAFILE metafile, const RECT& target) {
        const int saved = SaveDC(dc);
        // A mirrored target has its left edge right of its right edge, so the edges are sorted for
        // the clip. For w = 40 the target from 44 to 4 is clipped to 4 to 44. The player still
        // gets the unsorted rectangle, which is what mirrors the picture.
        IntersectClipRect(dc, std::min(target.left, target.right), std::min(target.top, target.bottom),
            std::max(target.left, target.right), std::max(target.top, target.bottom));
        SetMetaRgn(dc);
        PlayEnhMetaFile(dc, metafile, &target);
        RestoreDC(dc, saved);
    };
    for (const auto& file : files) {
        TMetafile metafile;
        Load(metafile, file.Make());
        const int32_t w = metafile.GetWidth();
        const int32_t h = metafile.GetHeight();
        // At its size, shrunk, mirrored, and enlarged past the surface.
        const TRect targets[]
            = { { 0, 0, w, h }, { 7, 3, 7 + w / 3, 3 + h / 4 }, { w + 4, h + 2, 4, 2 }, { -20, -10, 2 * w, 2 * h } };
        for (const TRect& target : targets) {
            // Ten pixels larger than the picture each way, so drawing outside the target would
            // show as a difference too.
            TSurface ours(w + 10, h + 10, kGrey);
            TSurface system(w + 10, h + 10, kGrey);
            ours.Canvas().StretchDraw(target, &metafile);
            systemPlay(system.DC(), metafile.Handle(), { target.Left, target.Top, target.Right, target.Bottom });
            // GDI may hold drawing calls back in a batch; this completes them before the pixels
            // are read.
            GdiFlush();
            int differing = 0;
            for (int y = 0; y < h + 10; ++y)
                for (int x = 0; x < w + 10; ++x)
                    differing += ours.At(x, y) != system.At(x, y);
            EXPECT_EQ(differing, 0) << file.Name << " into " << target.Left << "," << target.Top << " - "
                                    << target.Right << "," << target.Bottom;
        }

        // What the system's player leaves in a recorder, played at the picture's size.
        HDC recorder = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
        const RECT own = { 0, 0, w, h };
        PlayEnhMetaFile(recorder, metafile.Handle(), &own);
        TEnhMetafileHandle recorded(CloseEnhMetaFile(recorder));
        ENHMETAHEADER header {};
        ASSERT_TRUE(GetEnhMetaFileHeader(recorded.Get(), sizeof header, &header));
        const RECTL& b = header.rclBounds;
        // The expected drawing is the picture's own box joined with the recorded bounds. Bounds
        // include their last pixel, hence the + 1: with w = 40 and bounds from -10 to 49, the
        // edges are -10 and 50 and the width is 60. The 64-bit type keeps the + 1 from
        // overflowing.
        const int64_t left = std::min<int64_t>(0, b.left), top = std::min<int64_t>(0, b.top);
        const int64_t right = std::max<int64_t>(w, int64_t { b.right } + 1);
        const int64_t bottom = std::max<int64_t>(h, int64_t { b.bottom } + 1);
        EXPECT_EQ(metafile.Drawing().Width, right - left) << file.Name;
        EXPECT_EQ(metafile.Drawing().Height, bottom - top) << file.Name;
    }
}

TEST(Metafile, ObjectsMadeOverLiveOnesAreRefused)
{
    // The system's players would leak the object a record replaces, or one that finds the table
    // full, on every paint.
    std::vector<uint8_t> enhanced = EnhancedMetafile();
    std::vector<size_t> brushes;
    for (size_t at = 0; at + 8 <= enhanced.size();) {
        DWORD type = 0, size = 0;
        std::memcpy(&type, &enhanced[at], 4);
        std::memcpy(&size, &enhanced[at + 4], 4);
        if (type == EMR_CREATEBRUSHINDIRECT)
            brushes.push_back(at);
        // A size of zero would keep the walk at the same record for ever.
        if (size == 0)
            break;
        at += size;
    }
    // Both indexes are used below, so the test must stop here if the recorder wrote another number
    // of brushes.
    ASSERT_EQ(brushes.size(), 2u); // both brushes live until the end
    // The four bytes after a record's type and size are the brush's index in the object table.
    // With the first brush's index copied in, the second is created in a slot still in use.
    std::copy_n(&enhanced[brushes[0] + 8], 4, &enhanced[brushes[1] + 8]);
    TMetafile metafile;
    EXPECT_THROW(Load(metafile, enhanced), EInvalidGraphic);

    // A Windows metafile with a one-object table: header, brushes, a rectangle, end.
    const auto windows = [](bool deleteBetween) {
        // The header in words: type, header size, version, file size (two words), number of
        // objects, largest record (two words) and parameters. The one object slot is what makes a
        // second brush find the table full.
        std::vector<WORD> words = { 1, 9, 0x300, 0, 0, 1, 7, 0, 0 };
        // The leading 7 is the record's size in words: two for the size, one for the function, and
        // four for the style, the two halves of the colour and the hatch.
        const std::vector<WORD> brush = { 7, 0, META_CREATEBRUSHINDIRECT, BS_SOLID, 0x00FF, 0, 0 };
        words.insert(words.end(), brush.begin(), brush.end());
        if (deleteBetween)
            words.insert(words.end(), { 4, 0, META_DELETEOBJECT, 0 });
        words.insert(words.end(), brush.begin(), brush.end());
        words.insert(words.end(), { 7, 0, META_RECTANGLE, 10, 10, 0, 0 });
        words.insert(words.end(), { 3, 0, 0 });
        // The total fits the low word of the size: 9 + 7 + 7 + 7 + 3 = 33 words, or 37 with the
        // delete record.
        words[3] = static_cast<WORD>(words.size());
        std::vector<uint8_t> bytes(words.size() * 2);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    };
    EXPECT_THROW(Load(metafile, windows(false)), EInvalidGraphic);
    EXPECT_NO_THROW(Load(metafile, windows(true)));
}

TEST(Metafile, SurvivesDamagedFiles)
{
    for (const TKind& kind : kKinds)
        EXPECT_GT(LoadDamagedCopies<TMetafile>(kind.Make(), 200, 4), 0) << kind.Name;
    for (const auto& make : { ManyRecordsEnhanced, ManyRecordsWindows }) {
        TMetafile undamaged;
        // An exception here would fail the test, so the undamaged file is known to load before its
        // damaged copies are tried.
        Load(undamaged, make());
        EXPECT_GT(LoadDamagedCopies<TMetafile>(make(), 300, 6), 0);
    }
}

// The files are recorded and the surface is made before the first count, so only what loading and
// drawing create can change it. One picture takes all the files in turn, so replacing an enhanced
// picture by a Windows one and back is covered as well.
TEST(Metafile, ReleasesEveryGdiObject)
{
    std::vector<std::vector<uint8_t>> files;
    for (const TKind& kind : kKinds)
        files.push_back(kind.Make());
    for (const auto& make : { ManyRecordsEnhanced, ManyRecordsWindows, ShapesEnhanced, ShapesWindows })
        files.push_back(make());
    std::vector<uint8_t> bad = WindowsMetafile(false);
    // Cuts the last word, the function of the end record, so that the load fails while the picture
    // still holds the previous file.
    bad.resize(bad.size() - 2);
    TSurface surface(40, 30);
    const long before = FreeGdiHandles();
    for (int i = 0; i < 3; ++i) {
        TMetafile metafile;
        for (const auto& file : files) {
            Load(metafile, file);
            surface.Canvas().Draw(0, 0, &metafile);
        }
        EXPECT_THROW(Load(metafile, bad), EInvalidGraphic);
    }
    EXPECT_EQ(FreeGdiHandles(), before);
}

// The format registry is static and shared by the tests. Clearing it before and after each one
// lets a test see the registration on first use and leaves nothing behind for the next.
class PlatformFormats : public testing::Test {
protected:
    void SetUp() override { TPicture::ReleaseFileFormats(); }
    void TearDown() override { TPicture::ReleaseFileFormats(); }
    // Writes into the current directory and returns the name, so a call can stand inside
    // LoadFromFile. The temporary stream has closed the file by then.
    static std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return name;
    }
};

// The order is part of the check, since the entries are compared by index; formats that a module
// adds come after these four.
TEST_F(PlatformFormats, AreRegisteredOnFirstUseInTheirOrder)
{
    const std::vector<TFileFormat> formats = TPicture::FileFormats();
    ASSERT_EQ(formats.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        { "wmf", "Metafiles" },
        { "emf", "Enhanced Metafiles" },
        { "ico", "Icons" },
        { "bmp", "Bitmaps" },
    };
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(formats[i].Extension, expected[i].first);
        EXPECT_EQ(formats[i].Description, expected[i].second);
    }
}

TEST_F(PlatformFormats, LoadTheirFilesByExtension)
{
    TBMPFixture bmp;
    bmp.Width = 3;
    bmp.Height = 2;
    // One value for each of the 3 x 2 pixels.
    bmp.Pixels.assign(6, 0x00FF00);
    TPicture picture;
    picture.LoadFromFile(WriteFile("picture.BMP", MakeBMP(bmp)));
    EXPECT_NE(dynamic_cast<TBitmap*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Width(), 3);
    picture.LoadFromFile(WriteFile("icon.ICO", MakeICO({ { 16, 24, 0xFF0000 } })));
    EXPECT_NE(dynamic_cast<TIcon*>(picture.Graphic()), nullptr);
    picture.LoadFromFile(WriteFile("picture.emf", EnhancedMetafile()));
    EXPECT_NE(dynamic_cast<TMetafile*>(picture.Graphic()), nullptr);
    picture.LoadFromFile(WriteFile("picture.wmf", WindowsMetafile(true)));
    // An ASSERT, because the static_cast below relies on the type found here.
    ASSERT_NE(dynamic_cast<TMetafile*>(picture.Graphic()), nullptr);
    EXPECT_FALSE(static_cast<TMetafile*>(picture.Graphic())->Enhanced());
    // An icon named as a bitmap goes to the bitmap class, which rejects it.
    EXPECT_THROW(picture.LoadFromFile(WriteFile("icon.bmp", MakeICO({ { 16, 24, 0xFF0000 } }))), EInvalidGraphic);
    // The failed load must leave the metafile from before in the picture.
    EXPECT_NE(dynamic_cast<TMetafile*>(picture.Graphic()), nullptr);
}

TEST_F(PlatformFormats, AFileBeingReadCannotBeWrittenByOthers)
{
    // Two bytes are enough: the file is only opened here, not read as a bitmap.
    const std::string name = WriteFile("locked.bmp", { 'B', 'M' });
    TFileStream reading(name, TFileMode::OpenReadDenyWrite);
    // The writer itself shares both reading and writing, so if it is refused, the cause is the
    // share mode of the open reader.
    HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    // Must open without raising: the first reader keeps writers out but not other readers.
    TFileStream secondReader(name, TFileMode::OpenReadDenyWrite);
}

} // namespace

// A metafile of more records than the budget (500 000) is refused before its records are played,
// in both kinds: each record is played at load and at every draw, and a small file can hold
// millions. One within the budget loads and draws.
TEST(Metafile, RecordsBeyondTheWorkBudgetAreRefused)
{
    for (const bool enhanced : { true, false }) {
        TMetafile refused;
        try {
            // One record over the limit, so an off-by-one in the comparison would let it load.
            Load(refused, LineFlood(enhanced, 500001));
            // Does not leave the test as FAIL would, so the second kind is still checked.
            ADD_FAILURE() << (enhanced ? "enhanced" : "Windows");
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), "The metafile has more than 500000 records.");
        }
        EXPECT_TRUE(refused.GetEmpty());
        TMetafile loaded;
        // The enhanced file has exactly the permitted number of records; the Windows file stays
        // well below it.
        Load(loaded, LineFlood(enhanced, enhanced ? 500000 : 20000));
        TSurface surface(40, 30, 0xFFFFFF);
        surface.Canvas().StretchDraw({ 0, 0, 40, 30 }, &loaded);
        // The surface starts white and the line uses the default black pen, so a changed pixel at
        // its start shows that the records were played.
        EXPECT_NE(surface.At(0, 0) & 0xFFFFFF, 0xFFFFFFu) << "the line starts at the top left";
    }
}
