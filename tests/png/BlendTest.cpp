// Per-pixel blending: the arithmetic, the resampling to the rectangle, and which colours blend.
#include "png/pngblend.h"
#include "tests/png/PngTestSupport.h"

using namespace pngtest;

namespace {

// A top-down buffer of four-byte pixels, all of one colour (the fourth byte marks "never written").
Bytes Background(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r)
{
    Bytes buffer(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < buffer.size(); i += 4) {
        buffer[i] = b;
        buffer[i + 1] = g;
        buffer[i + 2] = r;
        buffer[i + 3] = 0xEE;
    }
    return buffer;
}

} // namespace

TEST(PngBlend, ChannelArithmetic)
{
    struct Case {
        uint32_t S, A, D;
        uint8_t Expected;
    };
    for (const Case& c : { Case { 255, 128, 0, 128 }, Case { 0, 128, 255, 127 }, Case { 200, 100, 50, 109 },
             Case { 77, 0, 201, 201 }, Case { 77, 255, 201, 77 } })
        EXPECT_EQ(BlendChannel(c.S * c.A, c.A, c.D), c.Expected) << c.S << " " << c.A << " " << c.D;
}

TEST(PngBlend, OwnSizeBlendsEveryPixelAndNeverWritesTheFourthByte)
{
    // RGBA: opaque red, half-transparent green, fully transparent blue.
    auto picture
        = LoadGood(File(Header(3, 1, 8, 6), {}, Unfiltered({ { 255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0 } })));
    Bytes buffer = Background(3, 1, 10, 20, 30);
    BlendPicture(*picture, buffer.data(), 3, 1);
    EXPECT_EQ(buffer, (Bytes { 0, 0, 255, 0xEE, 5, 138, 15, 0xEE, 10, 20, 30, 0xEE }));
}

TEST(PngBlend, StretchedPictureFillsTheRectangleWithoutDarkFringes)
{
    // Opaque red beside fully transparent black, enlarged and shrunk over white: every red channel
    // stays 255, because the transparent pixel's black never reaches its neighbours.
    auto picture = LoadGood(File(Header(2, 1, 8, 6), {}, Unfiltered({ { 255, 0, 0, 255, 0, 0, 0, 0 } })));
    for (const auto& [w, h] : { std::pair { 9, 3 }, std::pair { 1, 1 }, std::pair { 5, 1 } }) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Bytes buffer = Background(w, h, 255, 255, 255);
        BlendPicture(*picture, buffer.data(), w, h);
        for (int32_t i = 0; i < w * h; ++i) {
            EXPECT_EQ(buffer[size_t(i) * 4 + 2], 255);
            EXPECT_EQ(buffer[size_t(i) * 4 + 3], 0xEE);
        }
        if (w > 2) {
            EXPECT_EQ(buffer[1], 0); // left edge is the opaque red
            EXPECT_EQ(buffer[size_t(w - 1) * 4 + 1], 255); // right edge shows the white background
        }
    }
    // Enlarging a single opaque pixel covers the whole rectangle with its colour.
    auto single = LoadGood(File(Header(1, 1, 8, 6), {}, Unfiltered({ { 1, 2, 3, 255 } })));
    Bytes buffer = Background(4, 4, 200, 200, 200);
    BlendPicture(*single, buffer.data(), 4, 4);
    for (int32_t i = 0; i < 16; ++i)
        EXPECT_EQ(Bytes(buffer.begin() + i * 4, buffer.begin() + i * 4 + 3), (Bytes { 3, 2, 1 }));
}

TEST(PngBlend, GreyAlphaBlendsItsRampColourAndPalettesTheirEntries)
{
    // With gamma 1.0 the grey 64 is displayed as 136; an opaque pixel blends to exactly that.
    Bytes gamma;
    PutBigEndian32(gamma, 100000);
    auto grey = LoadGood(File(Header(1, 1, 8, 4), Chunk("gAMA", gamma), Unfiltered({ { 64, 255 } })));
    Bytes buffer = Background(1, 1, 0, 0, 0);
    BlendPicture(*grey, buffer.data(), 1, 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes { 136, 136, 136 }));

    // A 1-bit palette picture 10 pixels wide: exactly 10 pixels per row are blended.
    auto palette = LoadGood(
        File(Header(10, 1, 1, 3), Join({ Chunk("PLTE", { 0, 0, 0, 255, 255, 255 }), Chunk("tRNS", { 0, 200 }) }),
            Unfiltered({ { 0xFF, 0xC0 } })));
    EXPECT_EQ(palette->TransparencyKind(), TTransparencyKind::PerPixel);
    Bytes wide = Background(10, 1, 0, 0, 0);
    BlendPicture(*palette, wide.data(), 10, 1);
    for (int32_t x = 0; x < 10; ++x)
        EXPECT_EQ(wide[size_t(x) * 4], BlendChannel(255 * 200, 200, 0));

    // An index beyond the palette fails the blend with the palette-entry message.
    auto beyond = LoadGood(
        File(Header(1, 1, 8, 3), Join({ Chunk("PLTE", { 1, 2, 3 }), Chunk("tRNS", { 0, 0 }) }), Unfiltered({ { 5 } })));
    Bytes one = Background(1, 1, 0, 0, 0);
    EXPECT_THROW(BlendPicture(*beyond, one.data(), 1, 1), EPngError);
    // Without a PLTE chunk the blend does not fail; the indices show black.
    auto noPalette = LoadGood(File(Header(1, 1, 8, 3), Chunk("tRNS", { 0, 128 }), Unfiltered({ { 1 } })));
    Bytes black = Background(1, 1, 100, 100, 100);
    BlendPicture(*noPalette, black.data(), 1, 1);
    EXPECT_EQ(black[0], BlendChannel(0, 128, 100));
}
