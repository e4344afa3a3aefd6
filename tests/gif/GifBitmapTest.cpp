// Frame bitmaps, masks, palettes and the composite, under GDI.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "tests/gif/GifBuilder.h"
#include <cstring>
#include <gtest/gtest.h>
#include <windows.h>

using namespace gifbuild;

namespace {

// The flags are set before loading, so that loading and the later bitmap builds both see them. The
// stream ends with this function; the tests work on an image whose source is already gone.
std::unique_ptr<TGIFImage> LoadImage(const std::vector<uint8_t>& bytes, uint16_t drawFlags = DefaultDrawFlags)
{
    auto image = std::make_unique<TGIFImage>();
    image->DrawFlags = drawFlags;
    TMemoryStream stream(bytes);
    image->LoadFromStream(stream);
    return image;
}

std::vector<PALETTEENTRY> Entries(HPALETTE palette)
{
    // For a palette GetObject writes the number of entries as a 16-bit value. A null or invalid
    // handle gives an empty list, which the callers' size checks then report.
    WORD count = 0;
    if (!palette || GetObject(palette, sizeof count, &count) == 0)
        return {};
    std::vector<PALETTEENTRY> entries(count);
    GetPaletteEntries(palette, 0, count, entries.data());
    return entries;
}

// The 8-bit pixels of a DIB section, top row first.
std::vector<uint8_t> Pixels8(const TBitmap& bitmap)
{
    const int32_t w = bitmap.GetWidth();
    const int32_t h = bitmap.GetHeight();
    const auto* bits = static_cast<const uint8_t*>(bitmap.Bits());
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < h; ++y) {
        // The section keeps its bottom row first, so row y from the top lies h - 1 - y rows into
        // the bits. Rows are padded to 32 bits: 17 pixels take 20 bytes, of which only the first
        // 17 are copied.
        const uint8_t* row = bits + static_cast<size_t>(h - 1 - y) * RowBytes(w, 8, 32);
        pixels.insert(pixels.end(), row, row + w);
    }
    return pixels;
}

// The rows of a monochrome bitmap as GDI keeps them (16-bit padded).
std::vector<uint8_t> MaskBits(HBITMAP mask, int32_t width, int32_t height)
{
    // A row of 17 pixels needs 3 bytes, padded to 4, so three rows give 12 bytes.
    std::vector<uint8_t> bits(static_cast<size_t>(RowBytes(width, 1, 16)) * height);
    GetBitmapBits(mask, static_cast<LONG>(bits.size()), bits.data());
    return bits;
}

} // namespace

// Takes one frame through two routes: by hand through TDIBWriter, to check the BMP file it makes,
// and then through AcquireBitmap, to check the finished bitmap and its mask. The width of 17 makes
// the row padding matter in both the pixels and the mask.
TEST(GifFrameBitmap, BitsColorTableAndMaskOfAnOddWidth)
{
    // 17 x 3 with a local table of 4 colours; index 3 is transparent.
    auto pixels = TestPixels(17, 3, 4, 11);
    // The forced transparent pixels sit at the first and last column of row 0 and at column 8 of
    // row 1: the first bit of a mask row, the single bit beyond its first 16-bit word, and the
    // first bit of its second byte.
    pixels[0] = 3;
    pixels[16] = 3;
    pixels[17 + 8] = 3;
    auto image = LoadImage(GifBuilder()
                               .Header(17, 3, 0)
                               .Control(0, 0, true, 3)
                               .Image(17, 3, pixels, { .LocalColors = 4, .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes);
    TGIFSubImage& frame = *image->Frame(0);

    // The DIB that the writer hands to the bitmap.
    TBitmap target;
    TDIBWriter writer(target, 8, 17, 3, frame.FramePalette());
    // Rows are handed over counted from the top; the writer sees to the bottom-up order that is
    // checked further down.
    for (int32_t row = 0; row < 3; ++row)
        std::memcpy(writer.RowPointer(row), frame.RowAt(row), 17);
    TMemoryStream bmp;
    writer.WriteBMP(bmp);
    const auto& bytes = bmp.Data();
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    std::memcpy(&file, bytes.data(), sizeof file);
    std::memcpy(&info, bytes.data() + sizeof file, sizeof info);
    EXPECT_EQ(file.bfType, 0x4D42);
    // 14 bytes of file header are followed by 1064 bytes: 40 of info header and 256 colours of 4
    // bytes each.
    EXPECT_EQ(file.bfOffBits, 14u + 1064u);
    EXPECT_EQ(file.bfSize, 14u + 1064u + 20u * 3u);
    EXPECT_EQ(info.biWidth, 17);
    EXPECT_EQ(info.biHeight, 3);
    EXPECT_EQ(info.biBitCount, 8);
    // The file always has room for 256 colours here, although the frame has 4; the real number is
    // in biClrImportant.
    EXPECT_EQ(info.biClrUsed, 256u);
    EXPECT_EQ(info.biClrImportant, 4u);
    const auto* colors = reinterpret_cast<const RGBQUAD*>(bytes.data() + sizeof file + sizeof info);
    for (int i = 0; i < 256; ++i) {
        // The test table gives entry i red i, green 255 - i and blue 3 * i, and RGBQUAD stores
        // blue first. Entry 2 is therefore the bytes 6, 253, 2, 0. Entries past the frame's own
        // four must be zero.
        const RGBQUAD expected = i < 4
            ? RGBQUAD { static_cast<BYTE>(i * 3), static_cast<BYTE>(255 - i), static_cast<BYTE>(i), 0 }
            : RGBQUAD { 0, 0, 0, 0 };
        ASSERT_EQ(std::memcmp(&colors[i], &expected, 4), 0) << i;
    }
    // Bottom-up rows: the file's first row is the frame's last.
    EXPECT_EQ(std::memcmp(bytes.data() + file.bfOffBits, frame.RowAt(2), 17), 0);

    // The frame's own bitmap holds the indices as pixels.
    TBitmap* bitmap = frame.AcquireBitmap();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->BitsPerPixel(), 8);
    EXPECT_EQ(Pixels8(*bitmap), pixels);
    EXPECT_EQ(frame.AcquireBitmap(), bitmap); // cached

    // Mask rows of 4 bytes (17 pixels in 16-bit words), set bits transparent.
    ASSERT_TRUE(frame.HasTransparencyMask());
    // Worked out from the pixels themselves, so other pixels of index 3 count too. Column 8 sets
    // 0x80 in byte 1 of its row and column 16 sets 0x80 in byte 2; byte 3 is padding and stays
    // zero.
    std::vector<uint8_t> expected(4 * 3, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 17; ++x)
            if (pixels[y * 17 + x] == 3)
                expected[y * 4 + x / 8] |= 0x80 >> (x % 8);
    EXPECT_EQ(MaskBits(frame.TransparencyMask.get(), 17, 3), expected);
}

// The control block names index 3 as transparent, but no pixel has it. HasTransparency tells only
// of the declaration, while HasTransparencyMask answers from the pixels; once it has answered, the
// bitmap exists and MaskPending is clear.
TEST(GifFrameBitmap, TransparencyThatIsNeverUsedGivesNoMask)
{
    auto image = LoadImage(GifBuilder()
                               .Header(9, 2, 4)
                               .Control(0, 0, true, 3)
                               .Image(9, 2, TestPixels(9, 2, 3), { .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes);
    TGIFSubImage& frame = *image->Frame(0);
    EXPECT_TRUE(frame.HasTransparency);
    EXPECT_FALSE(frame.HasTransparencyMask());
    EXPECT_NE(frame.FrameBitmap, nullptr);
    EXPECT_FALSE(frame.MaskPending);
}

TEST(GifFrameBitmap, Palettes)
{
    // Both blocks below load the same bytes, so dfDither alone makes the difference between them.
    const auto bytes = GifBuilder()
                           .Header(4, 2, 8)
                           .Image(4, 2, { 0, 1, 2, 3, 4, 5, 6, 7 }, { .Lzw = { .MinCodeSize = 3 } })
                           .Image(4, 2, { 0, 1, 1, 0, 0, 1, 1, 0 }, { .LocalColors = 2, .Lzw = { .MinCodeSize = 2 } })
                           .Trailer()
                           .Bytes;
    {
        // Plain: the global table for the image and a frame without a table, the local one else.
        auto image = LoadImage(bytes, dfMasked);
        const auto global = Entries(image->GetPalette());
        ASSERT_EQ(global.size(), 8u);
        // By the formula of the test table, entry 5 is red 5, green 255 - 5 = 250 and blue 3 * 5 =
        // 15.
        EXPECT_EQ(global[5].peRed, 5);
        EXPECT_EQ(global[5].peGreen, 250);
        EXPECT_EQ(global[5].peBlue, 15);
        EXPECT_EQ(global[5].peFlags, PC_NOCOLLAPSE);
        // The handles themselves are compared: a frame without a table shares the image's palette
        // instead of getting a copy.
        EXPECT_EQ(image->Frame(0)->FramePalette(), image->GetPalette());
        EXPECT_EQ(Entries(image->Frame(1)->FramePalette()).size(), 2u);
    }
    {
        // Dithered: every palette is the 216-colour cube.
        auto image = LoadImage(bytes, dfMasked | dfDither);
        for (HPALETTE palette :
            { image->GetPalette(), image->Frame(0)->FramePalette(), image->Frame(1)->FramePalette() }) {
            const auto cube = Entries(palette);
            ASSERT_EQ(cube.size(), 216u);
            // Index 36 + 12 + 3 = 51 stands for red level 1, green level 2 and blue level 3, in
            // steps of 51 per level.
            EXPECT_EQ(cube[36 * 1 + 6 * 2 + 3].peRed, 51);
            EXPECT_EQ(cube[36 * 1 + 6 * 2 + 3].peGreen, 102);
            EXPECT_EQ(cube[36 * 1 + 6 * 2 + 3].peBlue, 153);
            // Unlike the entries of the plain palette, those of the cube do not carry
            // PC_NOCOLLAPSE.
            EXPECT_EQ(cube[215].peFlags, 0);
        }
        // The dithered bitmap holds cube indices; a grey-free colour maps to its nearest level.
        TBitmap* bitmap = image->Frame(0)->AcquireBitmap();
        ASSERT_NE(bitmap, nullptr);
        // The first pixel has index 0, whose colour has only green, at level 5, which gives cube
        // index 30.
        EXPECT_EQ(Pixels8(*bitmap)[0], 0 * 36 + 5 * 6 + 0); // (0, 255, 0)
    }
}

TEST(GifFrameBitmap, NoColorTableFailsOnTheFirstBuild)
{
    // Neither the header nor the image brings a colour table, and loading still succeeds; the
    // error comes only when the bitmap is built.
    auto image = LoadImage(
        GifBuilder().Header(4, 2, 0).Image(4, 2, { 0, 1, 0, 1, 0, 1, 0, 1 }, { .Lzw = { .MinCodeSize = 2 } }).Bytes,
        dfMasked);
    try {
        image->Frame(0)->AcquireBitmap();
        FAIL();
    } catch (const GIFException& e) {
        EXPECT_EQ(e.Message(), "No global or local color table defined");
    }
    // A failed build must leave no bitmap behind, or the next call would return it as the cached
    // one.
    EXPECT_EQ(image->Frame(0)->FrameBitmap, nullptr);
    // The guard is cleared again: the next attempt fails the same way.
    EXPECT_THROW(image->Frame(0)->AcquireBitmap(), GIFException);
}

TEST(GifFrameBitmap, BuildWorkBuffersCountAgainstThePictureBudget)
{
    // A 100 x 40 frame: 4 000 indices, and a build that needs the DIB and the BMP file of it.
    const std::vector<uint8_t> bytes = GifBuilder().Header(100, 40).Image(100, 40, TestPixels(100, 40, 4)).Bytes;
    // What the budget holds after loading: the fixed overhead of the one frame and one byte for
    // each of its 4000 pixels.
    const uint64_t loaded = FrameOverheadBytes + 100 * 40;
    // 4000 bytes of pixels and 1078 of headers and colour table make 5078. The build needs this
    // twice, 10156 bytes, so the loop tries one byte less, which must fail, and then exactly
    // enough.
    const uint64_t bitmap = RowBytes(100, 8, 32) * 40 + 14 + 40 + 1024;
    for (const uint64_t spare : { 2 * bitmap - 1, 2 * bitmap }) {
        auto image = std::make_unique<TGIFImage>();
        image->DrawFlags = dfMasked;
        image->Budget.Limit = loaded + spare;
        TMemoryStream stream(bytes);
        // Loading has to fit in both rounds, so that the failure can come only from the build.
        ASSERT_NO_THROW(image->LoadFromStream(stream));
        if (spare < 2 * bitmap) {
            try {
                image->Frame(0)->AcquireBitmap();
                ADD_FAILURE() << "built past the budget";
            } catch (const GIFException& e) {
                EXPECT_EQ(e.Message(), SPictureTooLarge);
            }
            EXPECT_EQ(image->Frame(0)->FrameBitmap, nullptr);
        } else {
            ASSERT_NE(image->Frame(0)->AcquireBitmap(), nullptr);
        }
        // The work buffers are given back once the build has ended, either way.
        EXPECT_EQ(image->Budget.Used, loaded);
    }
}

TEST(GifFrameBitmap, ProgressReportsRendering)
{
    auto image = LoadImage(GifBuilder().Header(5, 70, 4).Image(5, 70, TestPixels(5, 70, 4)).Trailer().Bytes, dfMasked);
    std::vector<std::pair<TProgressStage, int>> seen;
    // Connected only after loading, so that the list holds nothing but the reports of the build.
    image->OnProgress
        = [&](TGraphic&, TProgressStage stage, uint8_t percent, bool, const TRect&, const std::string& message) {
              EXPECT_EQ(message, "Rendering...");
              seen.emplace_back(stage, percent);
          };
    image->Frame(0)->AcquireBitmap();
    // The percentages match rows 0, 32 and 64 of the 70, rounded to nearest: 32 * 100 / 70 = 45.7
    // gives 46, and 64 * 100 / 70 = 91.4 gives 91.
    const std::vector<std::pair<TProgressStage, int>> expected
        = { { TProgressStage::Starting, 0 }, { TProgressStage::Running, 0 }, { TProgressStage::Running, 46 },
              { TProgressStage::Running, 91 }, { TProgressStage::Ending, 100 } };
    EXPECT_EQ(seen, expected);
}

TEST(GifComposite, FrameSmallerThanTheScreen)
{
    // A 3 x 2 frame at (4, 1) on a 10 x 5 screen.
    auto image = LoadImage(GifBuilder()
                               .Header(10, 5, 4)
                               .Image(3, 2, { 1, 2, 3, 3, 2, 1 }, { .Left = 4, .Top = 1, .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes,
        dfMasked);
    TBitmap* composite = image->AcquireCompositeBitmap();
    ASSERT_NE(composite, nullptr);
    ASSERT_EQ(composite->GetWidth(), 10);
    ASSERT_EQ(composite->GetHeight(), 5);
    // A second request returns the same bitmap; it is not composed again.
    EXPECT_EQ(image->AcquireCompositeBitmap(), composite);
    HDC dc = composite->Canvas().Handle();
    auto colour = [](int i) { return RGB(i, 255 - i, i * 3); };
    // Frame pixel (x, y) lands at (4 + x, 1 + y), so the frame covers columns 4 to 6 and rows 1
    // and 2. These four points are its corners.
    EXPECT_EQ(GetPixel(dc, 4, 1), colour(1));
    EXPECT_EQ(GetPixel(dc, 6, 1), colour(3));
    EXPECT_EQ(GetPixel(dc, 4, 2), colour(3));
    EXPECT_EQ(GetPixel(dc, 6, 2), colour(1));
    // The points include the direct neighbours to the left, to the right and below. Entry 0 of the
    // table is green, so black shows that the uncovered screen is not simply painted in that
    // entry's colour.
    for (auto [x, y] : { std::pair { 0, 0 }, { 3, 1 }, { 7, 1 }, { 4, 3 }, { 9, 4 } })
        EXPECT_EQ(GetPixel(dc, x, y), RGB(0, 0, 0)) << x << "," << y;

    image->DropCompositeBitmap();
    EXPECT_EQ(image->CompositeBitmap, nullptr);
}

TEST(GifComposite, FullFrameIsACopyOfItsBitmap)
{
    const std::vector<uint8_t> pixels = { 1, 2, 3, 0, 0, 3, 2, 1 };
    auto image = LoadImage(
        GifBuilder().Header(4, 2, 4).Image(4, 2, pixels, { .Lzw = { .MinCodeSize = 2 } }).Trailer().Bytes, dfMasked);
    TBitmap* composite = image->AcquireCompositeBitmap();
    ASSERT_NE(composite, nullptr);
    // The composite has to be a bitmap of its own even when the frame fills the screen, yet with
    // the same depth and the same indices.
    EXPECT_NE(composite, image->Frame(0)->FrameBitmap.get());
    EXPECT_EQ(composite->BitsPerPixel(), 8);
    EXPECT_EQ(Pixels8(*composite), pixels);
}

TEST(GifDraw, StillFrameWithTransparencyKeepsTheBackground)
{
    auto image = LoadImage(GifBuilder()
                               .Header(4, 2, 4)
                               .Control(0, 0, true, 0)
                               .Image(4, 2, { 0, 1, 2, 0, 3, 0, 0, 1 }, { .Lzw = { .MinCodeSize = 2 } })
                               .Trailer()
                               .Bytes);
    TBitmap target;
    target.SetSize(8, 4);
    // No entry of the test table has this colour, so finding it after drawing means that the
    // background was left alone.
    target.Canvas().SetBrushColor(0x00123456);
    target.Canvas().FillRect({ 0, 0, 8, 4 });
    // Drawn at twice the size, each frame pixel covers 2 x 2 target pixels. Target (3, 1) thus
    // shows frame pixel (1, 0), index 1, and target (2, 2) shows frame pixel (1, 1), index 0,
    // which is transparent.
    target.Canvas().StretchDraw({ 0, 0, 8, 4 }, image.get());
    HDC dc = target.Canvas().Handle();
    EXPECT_EQ(GetPixel(dc, 0, 0), COLORREF(0x00123456));
    EXPECT_EQ(GetPixel(dc, 2, 0), RGB(1, 254, 3));
    EXPECT_EQ(GetPixel(dc, 3, 1), RGB(1, 254, 3));
    EXPECT_EQ(GetPixel(dc, 0, 2), RGB(3, 252, 9));
    EXPECT_EQ(GetPixel(dc, 2, 2), COLORREF(0x00123456));
}

TEST(GifGdi, CheckGDIResultUsesTheSystemMessage)
{
    // The message is made from the thread's last error, so it is set right before the call.
    SetLastError(ERROR_INVALID_HANDLE);
    try {
        CheckGDIResult(static_cast<HBITMAP>(nullptr));
        FAIL();
    } catch (const EOutOfResources& e) {
        char text[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_INVALID_HANDLE,
            MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
        // Needed for the next check, since an empty message would be found at position 0 of any
        // text.
        EXPECT_FALSE(e.Message().empty());
        // The message only has to be the beginning of the system text, which leaves room for a
        // trimmed end.
        EXPECT_EQ(std::string(text).find(e.Message()), 0u);
    }
    // With no error recorded there is no system text to quote, and the fixed message takes its
    // place.
    SetLastError(0);
    try {
        CheckGDIResult(0);
        FAIL();
    } catch (const EOutOfResources& e) {
        EXPECT_EQ(e.Message(), "Out of system resources");
    }
    // A result other than zero is handed back unchanged, so the check can be wrapped around a
    // call.
    EXPECT_EQ(CheckGDIResult(7), 7);
}
