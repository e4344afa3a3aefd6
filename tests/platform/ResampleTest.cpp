#include "platform/Resample.h"
#include "platform/CpuTier.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <tuple>
#include <vector>

namespace {

// Rows are packed without padding, so the stride is width times channels. The view points into the
// vector, which must outlive it and not be resized meanwhile.
TPixelView View(std::vector<uint8_t>& pixels, int32_t width, int32_t height, int channels)
{
    return { pixels.data(), width, height, static_cast<ptrdiff_t>(width) * channels };
}

} // namespace

TEST(Resample, ShrinkingAFineCheckerboardKeepsItsMeanGrey)
{
    // The pattern GDI's stretch modes turn all black (AND) or all white (OR).
    for (const int factor : { 2, 3, 4, 7 }) {
        std::vector<uint8_t> src(64 * 64 * 3);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 3; ++c)
                    src[(y * 64 + x) * 3 + c] = ((x + y) & 1) ? 255 : 0;
        // Integer division makes some ratios fractional: factor 3 gives 21 pixels, factor 7 gives
        // 9, so outputs also straddle source pixels.
        const int32_t size = 64 / factor;
        std::vector<uint8_t> dst(size * size * 3);
        ResamplePixels(View(src, 64, 64, 3), View(dst, size, size, 3), 3);
        for (const uint8_t value : dst)
            EXPECT_NEAR(value, 127.5, 20) << "factor " << factor;
    }
}

TEST(Resample, GrowingInterpolatesAndKeepsFlatAreasExact)
{
    std::vector<uint8_t> src = { 0, 100, 200, 250 };
    std::vector<uint8_t> dst(8);
    ResamplePixels(View(src, 4, 1, 1), View(dst, 8, 1, 1), 1);
    // Edges clamp, the middle blends neighbours, values never overshoot.
    EXPECT_EQ(dst.front(), 0);
    EXPECT_EQ(dst.back(), 250);
    for (size_t i = 1; i < dst.size(); ++i)
        EXPECT_GE(dst[i], dst[i - 1]);

    // Width grows from 5 to 13 while height shrinks from 3 to 2, so both directions meet in one
    // call.
    std::vector<uint8_t> flat(5 * 3 * 4, 77);
    std::vector<uint8_t> out(13 * 2 * 4);
    ResamplePixels(View(flat, 5, 3, 4), View(out, 13, 2, 4), 4);
    for (const uint8_t value : out)
        EXPECT_EQ(value, 77);
}

TEST(Resample, SameSizeIsACopy)
{
    std::vector<uint8_t> src(7 * 5 * 3);
    // 37 is odd and there are only 105 bytes, so no value repeats and a misplaced pixel or channel
    // shows up.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> dst(src.size());
    ResamplePixels(View(src, 7, 5, 3), View(dst, 7, 5, 3), 3);
    EXPECT_EQ(dst, src);
}

TEST(Resample, EveryOutputsWeightsAddUpToExactlyOneAndStayInsideTheSource)
{
    for (const auto& [source, target] : { std::pair { 3840, 1280 }, std::pair { 7, 3 }, std::pair { 3, 7 },
             std::pair { 1, 9 }, std::pair { 9, 1 }, std::pair { 800, 1279 }, std::pair { 1000, 999 },
             std::pair { 65535, 100 }, std::pair { 2000, 3 }, std::pair { 16000, 24 } }) {
        const TAxisWeights axis = AxisWeights(source, target);
        ASSERT_EQ(axis.Outputs(), target);
        for (int32_t i = 0; i < target; ++i) {
            int32_t total = 0;
            for (int k = 0; k < axis.Count[size_t(i)]; ++k)
                total += axis.Weights[axis.Offset[size_t(i)] + k];
            EXPECT_EQ(total, ResampleWeightOne) << source << " to " << target << " at " << i;
            EXPECT_GE(axis.First[size_t(i)], 0);
            EXPECT_LE(axis.First[size_t(i)] + axis.Count[size_t(i)], source);
            // Each shrinking weight within one unit of the share of the output its sample covers,
            // however many taps there are.
            if (target >= source)
                continue;
            const double scale = double(source) / target;
            for (int k = 0; k < axis.Count[size_t(i)]; ++k) {
                const int32_t s = axis.First[size_t(i)] + k;
                const double covered = std::min((i + 1) * scale, s + 1.0) - std::max(i * scale, double(s));
                EXPECT_NEAR(
                    axis.Weights[axis.Offset[size_t(i)] + k], std::max(0.0, covered) / scale * ResampleWeightOne, 1.0)
                    << source << " to " << target << " at " << i << " tap " << k;
            }
        }
    }
}

TEST(Resample, EveryTierGivesTheScalarBytes)
{
    struct TTierReset {
        ~TTierReset() { ForceCpuTier(TCpuTier::Avx2); }
    } reset;
    uint32_t seed = 11;
    for (const auto& [w, h, tw, th, channels] : { std::tuple { 97, 61, 40, 23, 3 }, std::tuple { 13, 7, 50, 31, 4 },
             std::tuple { 64, 64, 64, 9, 1 }, std::tuple { 5, 90, 17, 90, 3 }, std::tuple { 203, 37, 19, 11, 4 },
             std::tuple { 240, 9, 25, 2, 3 }, std::tuple { 7, 3, 2, 1, 4 }, std::tuple { 3, 2, 1, 1, 3 },
             // Two taps per output (1920 to 1280 in small), odd tap counts, the last pixel of the
             // last row read by the final outputs.
             std::tuple { 96, 21, 64, 14, 3 }, std::tuple { 97, 22, 64, 13, 4 }, std::tuple { 121, 9, 11, 4, 3 },
             std::tuple { 33, 5, 32, 4, 3 }, std::tuple { 2, 1, 1, 1, 3 }, std::tuple { 2, 2, 1, 1, 4 },
             std::tuple { 1001, 3, 999, 2, 3 },
             // One-byte pixels: groups of eight taps, a last part group, the right edge's outputs.
             std::tuple { 203, 37, 19, 11, 1 }, std::tuple { 2000, 5, 3, 2, 1 }, std::tuple { 17, 3, 16, 2, 1 },
             std::tuple { 9, 2, 1, 1, 1 } }) {
        std::vector<uint8_t> src(size_t(w) * h * channels);
        for (uint8_t& value : src) {
            seed = seed * 1664525u + 1013904223u;
            value = static_cast<uint8_t>(seed >> 24);
        }
        std::vector<uint8_t> scalar;
        for (const TCpuTier tier : { TCpuTier::Scalar, TCpuTier::Sse2, TCpuTier::Ssse3, TCpuTier::Avx2 }) {
            ForceCpuTier(tier);
            if (CpuTier() != tier)
                continue;
            std::vector<uint8_t> dst(size_t(tw) * th * channels);
            ResamplePixels(View(src, w, h, channels), View(dst, tw, th, channels), channels);
            if (scalar.empty())
                scalar = dst;
            else
                EXPECT_EQ(dst, scalar) << CpuTierName(tier) << " " << w << "x" << h << " to " << tw << "x" << th;
        }
    }
}

namespace {

std::vector<uint8_t> NoisePixels(size_t count, uint32_t seed)
{
    std::vector<uint8_t> pixels(count);
    for (uint8_t& value : pixels) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(seed >> 24);
    }
    return pixels;
}

} // namespace

TEST(RowShrinker, GivesTheWholePictureResampleBytesOnEveryTierRowByRowAsSoonAsEachIsComplete)
{
    struct TTierReset {
        ~TTierReset() { ForceCpuTier(TCpuTier::Avx2); }
    } reset;
    for (const auto& [w, h, tw, th, channels] : { std::tuple { 97, 61, 40, 23, 3 }, std::tuple { 203, 37, 19, 11, 4 },
             std::tuple { 64, 64, 64, 9, 1 }, std::tuple { 33, 17, 7, 5, 2 }, std::tuple { 5, 90, 5, 90, 3 },
             // One column and one row, down to one pixel, a ratio just above one, a huge one.
             std::tuple { 1, 301, 1, 13, 3 }, std::tuple { 301, 1, 13, 1, 4 }, std::tuple { 1, 9, 1, 1, 1 },
             std::tuple { 9, 1, 1, 1, 2 }, std::tuple { 7, 3, 1, 1, 4 }, std::tuple { 1001, 3, 999, 2, 3 },
             std::tuple { 1000, 999, 3, 998, 4 }, std::tuple { 2000, 40, 3, 1, 3 }, std::tuple { 96, 21, 64, 14, 3 },
             std::tuple { 97, 22, 64, 13, 4 }, std::tuple { 121, 9, 11, 4, 1 } }) {
        const std::vector<uint8_t> src = NoisePixels(size_t(w) * h * channels, uint32_t(w * 31 + h));
        for (const TCpuTier tier : { TCpuTier::Scalar, TCpuTier::Sse2, TCpuTier::Ssse3, TCpuTier::Avx2 }) {
            ForceCpuTier(tier);
            if (CpuTier() != tier)
                continue;
            std::vector<uint8_t> whole(size_t(tw) * th * channels);
            std::vector<uint8_t> copy = src;
            ResamplePixels(View(copy, w, h, channels), View(whole, tw, th, channels), channels);

            const TAxisWeights down = AxisWeights(h, th);
            std::vector<uint8_t> streamed(whole.size());
            int32_t expectedY = 0;
            int32_t pushed = 0;
            // Copied out of the bindings, which clang 14 cannot capture.
            const size_t rowBytes = size_t(tw) * channels;
            TRowShrinker shrinker(w, h, tw, th, channels, [&](int32_t y, const uint8_t* row) {
                EXPECT_EQ(y, expectedY++);
                // Handed on with the push of its last source row, not later.
                EXPECT_EQ(pushed, down.First[size_t(y)] + down.Count[size_t(y)]);
                std::copy(row, row + rowBytes, streamed.begin() + ptrdiff_t(y * rowBytes));
            });
            // Each row from a buffer of its own size, so a read past its end shows under ASan.
            for (int32_t y = 0; y < h; ++y) {
                const std::vector<uint8_t> row(
                    src.begin() + ptrdiff_t(y) * w * channels, src.begin() + ptrdiff_t(y + 1) * w * channels);
                ++pushed;
                shrinker.PushRow(row.data());
            }
            const std::string what = std::string(CpuTierName(tier)) + " " + std::to_string(w) + "x" + std::to_string(h)
                + " to " + std::to_string(tw) + "x" + std::to_string(th) + " channels " + std::to_string(channels);
            EXPECT_EQ(shrinker.RowsTaken(), h) << what;
            EXPECT_EQ(shrinker.RowsGiven(), th) << what;
            EXPECT_EQ(streamed, whole) << what;
            // A row past the last is ignored.
            shrinker.PushRow(src.data());
            EXPECT_EQ(shrinker.RowsTaken(), h) << what;
            EXPECT_EQ(expectedY, th) << what;
        }
    }
}

TEST(RowShrinker, RefusesToGrowAndSizesItCannotHold)
{
    const auto sink = [](int32_t, const uint8_t*) {};
    for (const auto& [w, h, tw, th, channels] : { std::tuple { 10, 10, 11, 5, 3 }, std::tuple { 10, 10, 5, 11, 3 },
             std::tuple { 10, 10, 0, 5, 3 }, std::tuple { 10, 10, 5, 0, 3 }, std::tuple { 10, 10, 5, 5, 0 },
             std::tuple { 10, 10, 5, 5, 5 }, std::tuple { 0, 0, 0, 0, 1 } }) {
        EXPECT_THROW(TRowShrinker(w, h, tw, th, channels, sink), std::invalid_argument)
            << w << "x" << h << " to " << tw << "x" << th << " channels " << channels;
        EXPECT_THROW(TAnyOrderShrinker(w, h, tw, th, channels), std::invalid_argument)
            << w << "x" << h << " to " << tw << "x" << th << " channels " << channels;
    }
}

namespace {

// What TRowShrinker gives for a picture, as one block of target rows.
std::vector<uint8_t> RowShrunk(
    const std::vector<uint8_t>& src, int32_t w, int32_t h, int32_t tw, int32_t th, int channels)
{
    std::vector<uint8_t> out(size_t(tw) * th * channels);
    const size_t rowBytes = size_t(tw) * channels;
    TRowShrinker shrinker(w, h, tw, th, channels,
        [&](int32_t y, const uint8_t* row) { std::copy(row, row + rowBytes, out.begin() + ptrdiff_t(y * rowBytes)); });
    for (int32_t y = 0; y < h; ++y)
        shrinker.PushRow(src.data() + size_t(y) * w * channels);
    return out;
}

std::vector<uint8_t> Finished(const TAnyOrderShrinker& shrinker, int32_t tw, int32_t th, int channels)
{
    std::vector<uint8_t> out(size_t(tw) * th * channels);
    const size_t rowBytes = size_t(tw) * channels;
    int32_t expectedY = 0;
    shrinker.Finish([&](int32_t y, const uint8_t* row) {
        EXPECT_EQ(y, expectedY++);
        std::copy(row, row + rowBytes, out.begin() + ptrdiff_t(y * rowBytes));
    });
    EXPECT_EQ(expectedY, th);
    return out;
}

// Gives the pixels of passes `passes` (bit p for Adam7 pass p), each pass's row from a buffer of
// its own size, so a read past its pixels shows under ASan; the other passes' pixels are zeroed
// in src.
void GivePasses(TAnyOrderShrinker& shrinker, std::vector<uint8_t>& src, int32_t w, int32_t h, int channels, int passes)
{
    constexpr int32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr int32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    // The last pass first: the order must not matter.
    for (int pass = 6; pass >= 0; --pass)
        for (int32_t y = firstRow[pass]; y < h; y += rowStep[pass]) {
            std::vector<uint8_t> row;
            for (int32_t x = firstColumn[pass]; x < w; x += columnStep[pass]) {
                uint8_t* p = &src[(size_t(y) * w + x) * channels];
                if (!(passes >> pass & 1))
                    std::fill(p, p + channels, uint8_t { 0 });
                row.insert(row.end(), p, p + channels);
            }
            if (passes >> pass & 1 && !row.empty())
                shrinker.AddPixels(y, firstColumn[pass], columnStep[pass], int32_t(row.size()) / channels, row.data());
        }
}

} // namespace

// Whole rows, in any order, give exactly TRowShrinker's bytes; Adam7 passes, which bring most rows
// in pieces, and rows split in two give bytes at most 1 from them; pixels never given count as
// zero. Every Adam7 shape
// up to 9 x 9 (where passes are empty) into every smaller size, and larger pictures, on the
// scalar and SSE2 tiers.
TEST(AnyOrderShrinker, GivesTheRowShrinkersBytesForWholeRowsAndWithinOneForAdam7Passes)
{
    struct TTierReset {
        ~TTierReset() { ForceCpuTier(TCpuTier::Avx2); }
    } reset;
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, int>> cases { { 97, 61, 40, 23, 3 },
        { 203, 37, 19, 11, 4 }, { 64, 64, 64, 9, 1 }, { 33, 17, 7, 5, 2 }, { 5, 90, 5, 90, 3 }, { 1001, 3, 999, 2, 3 },
        { 2000, 40, 3, 1, 3 }, { 301, 203, 75, 50, 4 }, { 121, 9, 11, 4, 1 } };
    for (int32_t w = 1; w <= 9; ++w)
        for (int32_t h = 1; h <= 9; ++h)
            for (int32_t tw = 1; tw <= w; ++tw)
                for (int32_t th = 1; th <= h; ++th)
                    cases.emplace_back(w, h, tw, th, 1 + (w + h + tw + th) % 4);
    uint64_t values = 0, apart = 0;
    for (const TCpuTier tier : { TCpuTier::Scalar, TCpuTier::Sse2 }) {
        ForceCpuTier(tier);
        if (CpuTier() != tier)
            continue;
        for (const auto& [w, h, tw, th, channels] : cases) {
            const std::string what = std::string(CpuTierName(tier)) + " " + std::to_string(w) + "x" + std::to_string(h)
                + " to " + std::to_string(tw) + "x" + std::to_string(th) + " channels " + std::to_string(channels);
            const std::vector<uint8_t> src = NoisePixels(size_t(w) * h * channels, uint32_t(w * 17 + h * 3 + tw));

            TAnyOrderShrinker rows(w, h, tw, th, channels);
            for (int32_t y = h - 1; y >= 0; --y)
                rows.AddPixels(y, 0, 1, w, src.data() + size_t(y) * w * channels);
            EXPECT_EQ(Finished(rows, tw, th, channels), RowShrunk(src, w, h, tw, th, channels)) << what;

            // All passes; then without the last two, whose pixels count as zero; then each row in
            // two pieces split where the row says, more kinds of piece than are kept.
            for (const int passes : { 0x7F, 0x1F, 0 }) {
                std::vector<uint8_t> given = src;
                TAnyOrderShrinker shrinker(w, h, tw, th, channels);
                if (passes != 0)
                    GivePasses(shrinker, given, w, h, channels, passes);
                for (int32_t y = 0; y < h && passes == 0; ++y) {
                    const int32_t split = (y * 7 + 1) % w;
                    const uint8_t* row = src.data() + size_t(y) * w * channels;
                    shrinker.AddPixels(y, split, 1, w - split, row + size_t(split) * channels);
                    if (split > 0)
                        shrinker.AddPixels(y, 0, 1, split, row);
                }
                const std::vector<uint8_t> got = Finished(shrinker, tw, th, channels);
                const std::vector<uint8_t> expected = RowShrunk(given, w, h, tw, th, channels);
                int largest = 0;
                for (size_t i = 0; i < got.size(); ++i) {
                    const int d = std::abs(got[i] - expected[i]);
                    largest = std::max(largest, d);
                    apart += d != 0;
                }
                values += got.size();
                EXPECT_LE(largest, 1) << what << " passes " << passes;
            }
        }
    }
    std::printf("Rows in pieces: %llu of %llu bytes differ from TRowShrinker's\n",
        static_cast<unsigned long long>(apart), static_cast<unsigned long long>(values));
}

TEST(RowShrinker, WorkingBytesDependOnTheTargetRowsAndTheWeightTablesOnly)
{
    // A 65535-pixel-wide picture into 200 pixels: rows of the target's width, tables of the sides.
    EXPECT_LT(TRowShrinker::WorkingBytes(200, 4), 200u * 4 * 16);
    EXPECT_LT(TRowShrinker::WorkingBytes(65535, 65535, 200, 150, 4), 1u << 20);
    // Two rows of sums, whatever the ratio: a source row belongs to at most two output rows, so
    // output y - 2 is complete before output y starts.
    for (const auto& [source, target] : { std::pair { 65535, 150 }, std::pair { 1001, 1000 }, std::pair { 7, 3 },
             std::pair { 3, 3 }, std::pair { 32768, 720 }, std::pair { 16000, 719 } }) {
        const TAxisWeights axis = AxisWeights(source, target);
        for (int32_t y = 2; y < target; ++y)
            EXPECT_GE(axis.First[size_t(y)], axis.First[size_t(y - 2)] + axis.Count[size_t(y - 2)])
                << source << " to " << target << " at " << y;
    }
}

TEST(DibRowReader, ReadsEveryStoredLayoutAsBlueGreenRed)
{
    // Colour entries blue, green, red, spare: 0 black, 1 a colour, 2 white, 3 another colour.
    const uint8_t colours[] = { 0, 0, 0, 0, 10, 20, 30, 0, 255, 255, 255, 0, 200, 100, 50, 0 };
    struct TCase {
        const char* Name;
        TDibRowLayout Layout;
        std::vector<uint8_t> Row;
        std::vector<uint8_t> Bgr; // blue, green, red per pixel
    };
    const std::vector<TCase> cases = {
        // Nine pixels: the ninth starts the second byte, high bits first.
        { "1-bit", { 1, colours, 2 }, { 0b10100000, 0b10000000 },
            { 10, 20, 30, 0, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30 } },
        // Index 3 is past the two listed entries: black.
        { "4-bit", { 4, colours, 2 }, { 0x13, 0x10 }, { 10, 20, 30, 0, 0, 0, 10, 20, 30 } },
        { "8-bit", { 8, colours, 4 }, { 3, 1, 2, 200 }, { 200, 100, 50, 10, 20, 30, 255, 255, 255, 0, 0, 0 } },
        // 5-5-5 without masks: 31 is 255, 16 is 132 (16 x 255 / 31 rounded).
        { "16-bit 555", { 16 }, { 0xFF, 0x7F, 0x10, 0x00, 0x00, 0x7C }, { 255, 255, 255, 132, 0, 0, 0, 0, 255 } },
        { "16-bit 565", { 16, nullptr, 0, 0xF800, 0x07E0, 0x001F }, { 0xE0, 0x07, 0x00, 0x80 },
            { 0, 255, 0, 0, 0, 132 } },
        { "24-bit", { 24 }, { 1, 2, 3, 4, 5, 6 }, { 1, 2, 3, 4, 5, 6 } },
        { "32-bit", { 32 }, { 1, 2, 3, 99, 4, 5, 6, 99 }, { 1, 2, 3, 4, 5, 6 } },
        // Ten bits a channel, red highest: 1023 is 255, 512 is 128.
        { "32-bit 10-10-10", { 32, nullptr, 0, 0x3FF00000, 0x000FFC00, 0x000003FF }, { 0x00, 0x00, 0xF8, 0x3F },
            { 0, 128, 255 } },
    };
    for (const TCase& c : cases) {
        const TDibRowReader reader(c.Layout);
        ASSERT_EQ(reader.Channels(), 3) << c.Name;
        const int32_t width = static_cast<int32_t>(c.Bgr.size() / 3);
        std::vector<uint8_t> out(c.Bgr.size());
        reader.Read(c.Row.data(), width, out.data());
        EXPECT_EQ(out, c.Bgr) << c.Name;
    }
}

TEST(DibRowReader, AGreyTableGivesOneByteAPixelThatWidensToTheSameColours)
{
    std::vector<uint8_t> ramp(256 * 4);
    for (int i = 0; i < 256; ++i)
        ramp[size_t(i) * 4] = ramp[size_t(i) * 4 + 1] = ramp[size_t(i) * 4 + 2] = static_cast<uint8_t>(255 - i);
    for (const int bits : { 1, 4, 8 }) {
        const TDibRowLayout layout { bits, ramp.data(), 1 << bits };
        const TDibRowReader grey(layout);
        ASSERT_EQ(grey.Channels(), 1) << bits;
        const std::vector<uint8_t> row = NoisePixels(64, uint32_t(bits));
        const int32_t width = 64 * 8 / bits - 3;
        std::vector<uint8_t> g(static_cast<size_t>(width)), widened(g.size() * 3), colour(g.size() * 3);
        grey.Read(row.data(), width, g.data());
        WidenGreyRow(g.data(), width, widened.data());
        // The same table with one entry tinted reads as colour; the other pixels must agree.
        std::vector<uint8_t> tinted = ramp;
        tinted[size_t((1 << bits) - 1) * 4] ^= 1;
        const TDibRowReader colourReader(TDibRowLayout { bits, tinted.data(), 1 << bits });
        ASSERT_EQ(colourReader.Channels(), 3) << bits;
        colourReader.Read(row.data(), width, colour.data());
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(widened[size_t(x) * 3 + c], colour[size_t(x) * 3 + c], c == 0 ? 1 : 0)
                    << bits << " at " << x;
    }
}
