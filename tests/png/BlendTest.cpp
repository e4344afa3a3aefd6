// Per-pixel blending: the arithmetic, the resampling to the rectangle, and which colours blend.
#include "platform/CpuTier.h"
#include "platform/Resample.h"
#include "png/pngblend.h"
#include "tests/png/PngTestSupport.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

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

namespace {

// The blend as the float form computes it: premultiplied area average or bilinear weights in
// double precision, each output turned back into a colour and an alpha of 0..255 by rounding,
// then the own-size blend. The fixed-point forms must stay within one unit of it.
struct TFloatTaps {
    int32_t First = 0;
    std::vector<double> Weights;
};

std::vector<TFloatTaps> FloatTaps(int32_t source, int32_t destination)
{
    std::vector<TFloatTaps> taps(static_cast<size_t>(destination));
    const double scale = static_cast<double>(source) / destination;
    for (int32_t j = 0; j < destination; ++j) {
        TFloatTaps& t = taps[size_t(j)];
        if (source == destination) {
            t = { j, { 1.0 } };
        } else if (destination < source) {
            const double from = j * scale, to = (j + 1) * scale;
            t.First = static_cast<int32_t>(std::floor(from));
            for (int32_t i = t.First; i < std::min(source, static_cast<int32_t>(std::ceil(to))); ++i)
                t.Weights.push_back((std::min<double>(to, i + 1) - std::max<double>(from, i)) / scale);
        } else {
            const double at = std::clamp((j + 0.5) * scale - 0.5, 0.0, static_cast<double>(source - 1));
            t.First = static_cast<int32_t>(std::floor(at));
            t.Weights = { 1.0 - (at - t.First) };
            if (t.First + 1 < source)
                t.Weights.push_back(at - t.First);
        }
    }
    return taps;
}

Bytes FloatBlend(const Bytes& bgra, int32_t w, int32_t h, const Bytes& under, int32_t width, int32_t height)
{
    const auto across = FloatTaps(w, width), down = FloatTaps(h, height);
    Bytes out = under;
    for (int32_t i = 0; i < height; ++i)
        for (int32_t j = 0; j < width; ++j) {
            double sum[4] = {};
            for (size_t ky = 0; ky < down[size_t(i)].Weights.size(); ++ky)
                for (size_t kx = 0; kx < across[size_t(j)].Weights.size(); ++kx) {
                    const double weight = down[size_t(i)].Weights[ky] * across[size_t(j)].Weights[kx];
                    const uint8_t* p = &bgra[(size_t(down[size_t(i)].First) + ky) * w * 4
                        + (size_t(across[size_t(j)].First) + kx) * 4];
                    for (int c = 0; c < 3; ++c)
                        sum[c] += weight * p[c] * p[3];
                    sum[3] += weight * p[3];
                }
            const auto a = static_cast<uint32_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
            uint8_t* d = &out[(size_t(i) * width + j) * 4];
            for (int c = 0; c < 3; ++c) {
                const long colour = sum[3] > 0 ? std::lround(sum[c] / sum[3]) : 0;
                d[c] = BlendChannel(static_cast<uint32_t>(std::clamp(colour, 0L, 255L)) * a, a, d[c]);
            }
        }
    return out;
}

// Pseudo-random bytes, the same on every run; alpha runs of 0 and 255 among the rest.
Bytes Noise(size_t count, uint32_t seed)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(seed >> 24);
    }
    for (size_t i = 3; i < count; i += 4)
        if (out[i] < 60)
            out[i] = 0;
        else if (out[i] > 200)
            out[i] = 255;
    return out;
}

constexpr TCpuTier AllTiers[]
    = { TCpuTier::Scalar, TCpuTier::Sse2, TCpuTier::Ssse3, TCpuTier::Sse41, TCpuTier::Avx, TCpuTier::Avx2 };

struct TTierReset {
    ~TTierReset() { ForceCpuTier(TCpuTier::Avx2); }
};

} // namespace

TEST(PngBlend, EveryTierGivesTheScalarBytesAndStaysWithinOneOfTheFloatForm)
{
    TTierReset reset;
    struct Size {
        int32_t w, h, width, height;
    };
    const Size sizes[] = { { 13, 9, 13, 9 }, { 64, 48, 21, 17 }, { 17, 5, 70, 23 }, { 37, 41, 37, 12 },
        { 3, 50, 41, 7 }, { 1, 1, 9, 5 }, { 200, 3, 7, 3 }, { 33, 33, 99, 98 },
        // Deep shrinks, whose taps the vector forms take two pairs at a time: seven taps (the
        // last pair's second pixel the padding past the row), an odd pair after the even ones,
        // and counts of 20 and 21 at the photo's ratio.
        { 7, 3, 1, 1 }, { 9, 4, 2, 3 }, { 11, 6, 2, 1 }, { 403, 7, 21, 3 } };
    uint32_t seed = 7;
    for (const Size& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " to " << s.width << "x" << s.height);
        const Bytes picture = Noise(size_t(s.w) * s.h * 4, ++seed);
        const Bytes under = Noise(size_t(s.width) * s.height * 4, ++seed);
        const auto rows
            = [&](int32_t y, uint8_t* out) { std::memcpy(out, &picture[size_t(y) * s.w * 4], size_t(s.w) * 4); };
        std::optional<Bytes> scalar;
        for (const TCpuTier tier : AllTiers) {
            ForceCpuTier(tier);
            if (CpuTier() != tier)
                continue; // this processor stops below
            Bytes out = under;
            BlendResampled(rows, s.w, s.h, TBlendTarget { out.data(), s.width, s.height, 0, 0, s.width, s.height });
            if (!scalar) {
                scalar = out;
                const Bytes reference = FloatBlend(picture, s.w, s.h, under, s.width, s.height);
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_LE(std::abs(int(out[i]) - int(reference[i])), 1) << "byte " << i;
                for (size_t i = 3; i < out.size(); i += 4)
                    ASSERT_EQ(out[i], under[i]) << "the fourth byte is never written";
            } else {
                EXPECT_EQ(out, *scalar) << CpuTierName(tier);
            }
            // A window of the rectangle gives exactly that part of the whole.
            const int32_t left = s.width / 3, top = s.height / 4;
            const int32_t ww = std::max(1, s.width / 2), wh = std::max(1, s.height / 2);
            Bytes part(size_t(ww) * wh * 4);
            for (int32_t y = 0; y < wh; ++y)
                std::memcpy(&part[size_t(y) * ww * 4], &under[(size_t(top + y) * s.width + left) * 4], size_t(ww) * 4);
            BlendResampled(rows, s.w, s.h, TBlendTarget { part.data(), s.width, s.height, left, top, ww, wh });
            for (int32_t y = 0; y < wh; ++y)
                ASSERT_EQ(0,
                    std::memcmp(
                        &part[size_t(y) * ww * 4], &out[(size_t(top + y) * s.width + left) * 4], size_t(ww) * 4))
                    << CpuTierName(tier) << " window row " << y;
            // Three-byte rows, bottom-up and padded as a bitmap's (the window in place): the same
            // colour bytes, and nothing outside the window touched.
            const ptrdiff_t stride = (ptrdiff_t(s.width) * 3 + 3) / 4 * 4 + 4;
            Bytes packed(size_t(stride) * s.height, 0xA5);
            const auto packedAt
                = [&](int32_t x, int32_t y) { return &packed[size_t(stride) * (s.height - 1 - y) + size_t(x) * 3]; };
            for (int32_t y = 0; y < s.height; ++y)
                for (int32_t x = 0; x < s.width; ++x)
                    std::memcpy(packedAt(x, y), &under[(size_t(y) * s.width + x) * 4], 3);
            Bytes expected = packed;
            for (int32_t y = top; y < top + wh; ++y)
                for (int32_t x = left; x < left + ww; ++x)
                    std::memcpy(&expected[packedAt(x, y) - packed.data()], &out[(size_t(y) * s.width + x) * 4], 3);
            BlendResampled(
                rows, s.w, s.h, TBlendTarget { packedAt(left, top), s.width, s.height, left, top, ww, wh, 3, -stride });
            EXPECT_EQ(packed, expected) << CpuTierName(tier) << " three-byte rows";
        }
    }
}
