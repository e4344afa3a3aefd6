// PNG pictures painted through the real DLL over a coloured background, at their own size and
// stretched: each transparency mode, and the mended cases.
#include "png/pngblend.h"
#include "tests/plugin/PaintHarness.h"
#include "tests/png/PngWriter.h"
#include <gtest/gtest.h>

using namespace pngtest;

namespace {

constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0); // BackgroundColor=$1040F0

struct PngPaintTest : ::testing::Test {
    TTempFolder folder { "dt2vis-pngpaint" };

    // Paints the PNG with the fit mode into a w × h rectangle at (10, 10) of a larger surface.
    std::unique_ptr<THostSurface> Paint(const Bytes& png, const char* fit, int32_t w, int32_t h)
    {
        const std::string file = folder.File("picture.png");
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(png.data(), 1, png.size(), out);
        std::fclose(out);
        return PaintOverBackground(file, fit, w, h);
    }
};

COLORREF Blend(COLORREF picture, uint8_t alpha, COLORREF under)
{
    return RGB(BlendChannel(GetRValue(picture) * alpha, alpha, GetRValue(under)),
        BlendChannel(GetGValue(picture) * alpha, alpha, GetGValue(under)),
        BlendChannel(GetBValue(picture) * alpha, alpha, GetBValue(under)));
}

// A picture of four 4 × 4 blocks side by side (16 × 4 pixels), each block one pixel value.
Bytes Blocks(int bytesPerPixel, const std::vector<Bytes>& values)
{
    std::vector<Bytes> rows(4);
    for (Bytes& row : rows)
        for (const Bytes& v : values)
            for (int i = 0; i < 4; ++i)
                row.insert(row.end(), v.begin(), v.end());
    (void)bytesPerPixel;
    return Unfiltered(rows);
}

// The centre pixel of block k when the 16 × 4 picture fills a rectangle of scale × its size.
COLORREF BlockCentre(const THostSurface& surface, int k, int scale)
{
    return surface.Pixel(10 + (4 * k + 2) * scale, 10 + 2 * scale);
}

} // namespace

TEST_F(PngPaintTest, OpaqueAndKeyColourPicturesFillTheRectangle)
{
    const Bytes rgb
        = File(Header(16, 4, 8, 2), {}, Blocks(3, { { 255, 0, 0 }, { 0, 0, 255 }, { 0, 255, 0 }, { 9, 9, 9 } }));
    const Bytes keyed = File(Header(16, 4, 8, 2), Chunk("tRNS", { 0, 0, 0, 0, 0, 255 }),
        Blocks(3, { { 255, 0, 0 }, { 0, 0, 255 }, { 0, 255, 0 }, { 9, 9, 9 } }));
    for (int scale : { 1, 2 }) {
        SCOPED_TRACE(scale);
        const char* fit = scale == 1 ? "None" : "Stretch";
        auto opaque = Paint(rgb, fit, 16 * scale, 4 * scale);
        EXPECT_EQ(BlockCentre(*opaque, 0, scale), RGB(255, 0, 0));
        EXPECT_EQ(BlockCentre(*opaque, 1, scale), RGB(0, 0, 255));
        EXPECT_EQ(BlockCentre(*opaque, 3, scale), RGB(9, 9, 9));
        auto key = Paint(keyed, fit, 16 * scale, 4 * scale);
        EXPECT_EQ(BlockCentre(*key, 0, scale), RGB(255, 0, 0));
        EXPECT_EQ(BlockCentre(*key, 1, scale), Background) << "the pure blue key shows the background";
        EXPECT_EQ(BlockCentre(*key, 2, scale), RGB(0, 255, 0));
        // The last pixel of the stretched picture is still the picture's.
        EXPECT_EQ(key->Pixel(10 + 16 * scale - 1, 10 + 4 * scale - 1), RGB(9, 9, 9));
    }
}

TEST_F(PngPaintTest, PerPixelPicturesAreBlendedAndStretchedToTheRectangle)
{
    const Bytes rgba = File(Header(16, 4, 8, 6), {},
        Blocks(4, { { 255, 0, 0, 255 }, { 0, 255, 0, 128 }, { 0, 0, 0, 0 }, { 200, 100, 50, 100 } }));
    for (int scale : { 1, 3 }) {
        SCOPED_TRACE(scale);
        auto surface = Paint(rgba, scale == 1 ? "None" : "Stretch", 16 * scale, 4 * scale);
        EXPECT_EQ(BlockCentre(*surface, 0, scale), RGB(255, 0, 0));
        EXPECT_EQ(BlockCentre(*surface, 1, scale), Blend(RGB(0, 255, 0), 128, Background));
        EXPECT_EQ(BlockCentre(*surface, 2, scale), Background);
        EXPECT_EQ(BlockCentre(*surface, 3, scale), Blend(RGB(200, 100, 50), 100, Background));
        // Stretched, the picture covers the whole rectangle, not only its own size in the corner.
        EXPECT_EQ(surface->Pixel(10 + 16 * scale - 1, 10 + 4 * scale - 1), Blend(RGB(200, 100, 50), 100, Background));
    }
}

TEST_F(PngPaintTest, PaletteWithOneTranslucentEntryIsBlendedNotKeyed)
{
    const Bytes palette = Chunk("PLTE", { 0, 0, 0, 255, 0, 0, 0, 255, 0, 1, 2, 3 });
    // Entry 1 has alpha 128 and no entry has alpha 0: black must stay black, red is blended.
    const Bytes translucent = File(
        Header(16, 4, 8, 3), Join({ palette, Chunk("tRNS", { 255, 128 }) }), Blocks(1, { { 0 }, { 1 }, { 2 }, { 3 } }));
    auto blended = Paint(translucent, "None", 16, 4);
    EXPECT_EQ(BlockCentre(*blended, 0, 1), RGB(0, 0, 0));
    EXPECT_EQ(BlockCentre(*blended, 1, 1), Blend(RGB(255, 0, 0), 128, Background));
    EXPECT_EQ(BlockCentre(*blended, 2, 1), RGB(0, 255, 0));
    // With alpha 0 the entry is a key colour: its pixels show the background, stretched too.
    const Bytes clear = File(
        Header(16, 4, 8, 3), Join({ palette, Chunk("tRNS", { 255, 0 }) }), Blocks(1, { { 0 }, { 1 }, { 2 }, { 3 } }));
    auto keyed = Paint(clear, "Stretch", 32, 8);
    EXPECT_EQ(BlockCentre(*keyed, 0, 2), RGB(0, 0, 0));
    EXPECT_EQ(BlockCentre(*keyed, 1, 2), Background);
    EXPECT_EQ(BlockCentre(*keyed, 2, 2), RGB(0, 255, 0));
}

TEST_F(PngPaintTest, GreyAndRgbKeysCatchExactlyTheKeySamples)
{
    // 16-bit RGB key 0x1234 0x0000 0x0000: a neighbour with the same high bytes stays visible.
    const Bytes rgb16 = File(Header(16, 4, 16, 2), Chunk("tRNS", { 0x12, 0x34, 0, 0, 0, 0 }),
        Blocks(6,
            { { 0x12, 0x34, 0, 0, 0, 0 }, { 0x12, 0x35, 0, 0, 0, 0 }, { 0xFF, 0, 0xFF, 0, 0xFF, 0 },
                { 0, 0, 0, 0, 0, 0 } }));
    for (int scale : { 1, 2 }) {
        SCOPED_TRACE(scale);
        auto surface = Paint(rgb16, scale == 1 ? "None" : "Stretch", 16 * scale, 4 * scale);
        EXPECT_EQ(BlockCentre(*surface, 0, scale), Background);
        EXPECT_EQ(BlockCentre(*surface, 1, scale), RGB(0x12, 0, 0));
        EXPECT_EQ(BlockCentre(*surface, 2, scale), RGB(255, 255, 255));
    }
    // 4-bit grey key 3: the pixels shown as grey 51 vanish, grey 0 and grey 255 stay.
    std::vector<Bytes> rows(4, Bytes { 0x33, 0x00, 0xFF, 0xFF, 0x22, 0x22, 0x33, 0x33 });
    auto grey = Paint(File(Header(16, 4, 4, 0), Chunk("tRNS", { 0, 3 }), Unfiltered(rows)), "None", 16, 4);
    EXPECT_EQ(grey->Pixel(10 + 0, 10 + 1), Background);
    EXPECT_EQ(grey->Pixel(10 + 13, 10 + 1), Background);
    EXPECT_EQ(grey->Pixel(10 + 2, 10 + 1), RGB(0, 0, 0));
    EXPECT_EQ(grey->Pixel(10 + 5, 10 + 1), RGB(255, 255, 255));
    EXPECT_EQ(grey->Pixel(10 + 9, 10 + 1), RGB(34, 34, 34));
    // RGB with gamma 1.0: the key sample is found after gamma correction like the pixels.
    Bytes gamma;
    PutBigEndian32(gamma, 100000);
    auto corrected
        = Paint(File(Header(16, 4, 8, 2), Join({ Chunk("gAMA", gamma), Chunk("tRNS", { 0, 1, 0, 64, 0, 128 }) }),
                    Blocks(3, { { 1, 64, 128 }, { 1, 64, 129 }, { 0, 0, 0 }, { 255, 255, 255 } })),
            "None", 16, 4);
    EXPECT_EQ(BlockCentre(*corrected, 0, 1), Background);
    EXPECT_NE(BlockCentre(*corrected, 1, 1), Background);
}

TEST_F(PngPaintTest, GreyWithAlphaShowsTheSameGreyAsTheOpaquePicture)
{
    Bytes gamma;
    PutBigEndian32(gamma, 100000);
    const Bytes opaque
        = File(Header(16, 4, 8, 0), Chunk("gAMA", gamma), Blocks(1, { { 64 }, { 128 }, { 1 }, { 255 } }));
    const Bytes withAlpha = File(
        Header(16, 4, 8, 4), Chunk("gAMA", gamma), Blocks(2, { { 64, 255 }, { 128, 255 }, { 1, 255 }, { 255, 0 } }));
    auto plain = Paint(opaque, "None", 16, 4);
    auto blended = Paint(withAlpha, "None", 16, 4);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(BlockCentre(*blended, k, 1), BlockCentre(*plain, k, 1)) << k;
    EXPECT_EQ(BlockCentre(*plain, 0, 1), RGB(136, 136, 136));
    EXPECT_EQ(BlockCentre(*blended, 3, 1), Background);
}

TEST_F(PngPaintTest, ShrunkKeyColourPictureShowsOnlyPictureAndBackground)
{
    // Red columns between key-blue ones, shrunk to half: every pixel shows the picture's red over
    // the background by the share of its area that is not key, half and half here, never a mix of
    // the two made black.
    std::vector<Bytes> rows(4);
    for (Bytes& row : rows)
        for (int x = 0; x < 16; ++x)
            row.insert(row.end(), { uint8_t(x % 2 ? 0 : 255), 0, uint8_t(x % 2 ? 255 : 0) });
    auto surface
        = Paint(File(Header(16, 4, 8, 2), Chunk("tRNS", { 0, 0, 0, 0, 0, 255 }), Unfiltered(rows)), "Stretch", 8, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) {
            const COLORREF c = surface->Pixel(10 + x, 10 + y);
            const auto half = [](int a, int b, int got) { return std::abs(got - (a + b) / 2) <= 2; };
            EXPECT_TRUE(half(255, GetRValue(Background), GetRValue(c)) && half(0, GetGValue(Background), GetGValue(c))
                && half(0, GetBValue(Background), GetBValue(c)))
                << x << "," << y << ": " << std::hex << c;
        }
}

TEST_F(PngPaintTest, KeysBeyondTheBitDepthGoByTheSamplesLowByte)
{
    struct Case {
        const char* Name;
        Bytes File;
        COLORREF Kept; // block 1 stays, block 0 shows the background
    };
    // 1-bit grey key 0x00FF: white is transparent. Block values are whole rows of 1-bit pixels.
    const Bytes oneBitRows = Unfiltered(std::vector<Bytes>(4, Bytes { 0xF0, 0x0F }));
    const Case cases[] = {
        { "1-bit grey 0x00FF", File(Header(16, 4, 1, 0), Chunk("tRNS", { 0, 0xFF }), oneBitRows), RGB(0, 0, 0) },
        { "8-bit grey 0x0180",
            File(Header(16, 4, 8, 0), Chunk("tRNS", { 1, 0x80 }), Blocks(1, { { 0x80 }, { 0x81 }, { 0 }, { 0 } })),
            RGB(0x81, 0x81, 0x81) },
        { "RGB 0x100 0 0xFF",
            File(Header(16, 4, 8, 2), Chunk("tRNS", { 1, 0, 0, 0, 0, 0xFF }),
                Blocks(3, { { 0, 0, 0xFF }, { 0xFF, 0, 0xFF }, { 0, 0, 0 }, { 0, 0, 0 } })),
            RGB(0xFF, 0, 0xFF) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto surface = Paint(c.File, "None", 16, 4);
        EXPECT_EQ(BlockCentre(*surface, 0, 1), Background);
        EXPECT_EQ(BlockCentre(*surface, 1, 1), c.Kept);
    }
}

TEST_F(PngPaintTest, ShrunkOpaquePicturesOfEveryStoredLayoutShowTheAreaAverageOfTheirOwnColours)
{
    // What each layout shows at its own size, shrunk by area, is what it shows shrunk: palette
    // and grey pictures of every depth (stored at 1, 4 or 8 bits with a colour table), 16-bit
    // samples, and colour.
    struct TLayout {
        uint8_t Depth, ColorType;
    };
    const TLayout layouts[] = { { 1, 3 }, { 2, 3 }, { 4, 3 }, { 8, 3 }, { 1, 0 }, { 2, 0 }, { 4, 0 }, { 8, 0 },
        { 16, 0 }, { 8, 2 }, { 16, 2 } };
    constexpr int32_t W = 23, H = 17, TW = 9, TH = 7;
    for (const TLayout& layout : layouts) {
        SCOPED_TRACE(::testing::Message() << "depth " << int(layout.Depth) << " colour type " << int(layout.ColorType));
        const int samples = layout.ColorType == 2 ? 3 : 1;
        const int bitsPerPixel = layout.Depth * samples;
        uint32_t seed = layout.Depth * 31u + layout.ColorType;
        std::vector<Bytes> rows(H, Bytes((W * bitsPerPixel + 7) / 8));
        for (Bytes& row : rows)
            for (uint8_t& b : row) {
                seed = seed * 1664525u + 1013904223u;
                b = static_cast<uint8_t>(seed >> 24);
            }
        Bytes extra;
        if (layout.ColorType == 3) {
            Bytes entries;
            for (int i = 0; i < (1 << layout.Depth); ++i)
                entries.insert(entries.end(), { uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5 + 9) });
            extra = Chunk("PLTE", entries);
        }
        const Bytes png = File(Header(W, H, layout.Depth, layout.ColorType), extra, Unfiltered(rows));
        auto own = Paint(png, "None", W, H);
        std::vector<uint8_t> shown;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const COLORREF c = own->Pixel(10 + x, 10 + y);
                shown.insert(shown.end(), { GetBValue(c), GetGValue(c), GetRValue(c) });
            }
        std::vector<uint8_t> expected(size_t(TW) * TH * 3);
        ResamplePixels({ shown.data(), W, H, W * 3 }, { expected.data(), TW, TH, TW * 3 }, 3);
        auto shrunk = Paint(png, "Stretch", TW, TH);
        for (int32_t y = 0; y < TH; ++y)
            for (int32_t x = 0; x < TW; ++x) {
                const uint8_t* e = &expected[(size_t(y) * TW + x) * 3];
                EXPECT_EQ(shrunk->Pixel(10 + x, 10 + y), RGB(e[2], e[1], e[0])) << x << "," << y;
            }
    }
}
