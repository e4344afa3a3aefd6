// A picture whose decode target draws it smaller, or shows only a part of it, is kept reduced as it
// is decoded: every layout gives the area shrink of its full-size colours (premultiplied where
// there is any transparency), or exactly the part's own pixels, and never holds the whole picture.
#include "platform/Resample.h"
#include "tests/png/PngLoad.h"
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace pngtest;

namespace {

constexpr uint32_t kWidth = 301, kHeight = 203;

uint32_t Noise(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + 17) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ h >> 12;
}

// One layout: how a pixel's samples are written, and the blue, green, red, alpha it shows.
struct TLayout {
    const char* Name;
    uint8_t Depth;
    uint8_t ColorType;
    Bytes Extra; // PLTE, tRNS
    std::function<void(Bytes& row, uint32_t x, uint32_t y)> Write;
    std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)> Shown;
};

uint8_t Smooth(uint32_t x, uint32_t y, uint32_t c)
{
    return static_cast<uint8_t>((x * (c + 1) + y * (3 - c)) % 200 + Noise(x, y + c) % 40);
}

Bytes Palette()
{
    Bytes colours;
    for (uint32_t i = 0; i < 256; ++i)
        colours.insert(colours.end(), { uint8_t(i), uint8_t(255 - i), uint8_t(i * 7) });
    return Chunk("PLTE", colours);
}

std::vector<TLayout> Layouts()
{
    std::vector<TLayout> layouts;
    layouts.push_back({ "RGB8", 8, 2, {},
        [](Bytes& row, uint32_t x, uint32_t y) {
            row.insert(row.end(), { Smooth(x, y, 0), Smooth(x, y, 1), Smooth(x, y, 2) });
        },
        [](uint32_t x, uint32_t y) {
            return std::array<uint8_t, 4> { Smooth(x, y, 2), Smooth(x, y, 1), Smooth(x, y, 0), 255 };
        } });
    const auto alphaAt = [](uint32_t x, uint32_t) {
        return uint8_t(x < 60 ? 0 : x > 240 ? 255 : (x - 60) * 255 / 180);
    };
    layouts.push_back({ "RGBA8", 8, 6, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            row.insert(row.end(), { Smooth(x, y, 0), Smooth(x, y, 1), Smooth(x, y, 2), alphaAt(x, y) });
        },
        [=](uint32_t x, uint32_t y) {
            return std::array<uint8_t, 4> { Smooth(x, y, 2), Smooth(x, y, 1), Smooth(x, y, 0), alphaAt(x, y) };
        } });
    layouts.push_back({ "RGB16", 16, 2, {},
        [](Bytes& row, uint32_t x, uint32_t y) {
            for (uint32_t c = 0; c < 3; ++c)
                row.insert(row.end(), { Smooth(x, y, c), uint8_t(Noise(x, y)) });
        },
        [](uint32_t x, uint32_t y) {
            return std::array<uint8_t, 4> { Smooth(x, y, 2), Smooth(x, y, 1), Smooth(x, y, 0), 255 };
        } });
    // Partly transparent palette entries: every index has its own alpha.
    Bytes alphas;
    for (uint32_t i = 0; i < 256; ++i)
        alphas.push_back(static_cast<uint8_t>(i * 37));
    const auto indexAt = [](uint32_t x, uint32_t y) { return uint8_t((x / 3 + y / 5 + Noise(x, y) % 7) & 0xFF); };
    layouts.push_back({ "Palette8Alpha", 8, 3, Join({ Palette(), Chunk("tRNS", alphas) }),
        [=](Bytes& row, uint32_t x, uint32_t y) { row.push_back(indexAt(x, y)); },
        [=](uint32_t x, uint32_t y) {
            const uint8_t i = indexAt(x, y);
            return std::array<uint8_t, 4> { uint8_t(i * 7), uint8_t(255 - i), i, uint8_t(i * 37) };
        } });
    // One bit a pixel, eight pixels a byte, the last byte short.
    const auto bitAt = [](uint32_t x, uint32_t y) { return (Noise(x, y) >> 5 & 1) != 0; };
    layouts.push_back({ "Palette1", 1, 3, Palette(),
        [=](Bytes& row, uint32_t x, uint32_t y) {
            if (x % 8 == 0)
                row.push_back(0);
            row.back() |= static_cast<uint8_t>(bitAt(x, y) << (7 - x % 8));
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t i = bitAt(x, y);
            return std::array<uint8_t, 4> { uint8_t(i * 7), uint8_t(255 - i), i, 255 };
        } });
    const auto greyAt = [](uint32_t x, uint32_t y) { return uint8_t((x / 7 + y / 11) % 4); };
    layouts.push_back({ "Grey2", 2, 0, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            if (x % 4 == 0)
                row.push_back(0);
            row.back() |= static_cast<uint8_t>(greyAt(x, y) << (6 - 2 * (x % 4)));
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t v = static_cast<uint8_t>(greyAt(x, y) * 85);
            return std::array<uint8_t, 4> { v, v, v, 255 };
        } });
    // A 16-bit key, matched on the full sample: its pixels vanish, their neighbours of the same high
    // byte do not.
    const auto sampleAt = [](uint32_t x, uint32_t y) {
        return uint16_t((x % 5 == 0 ? 0x4242 : 0x4200 + Noise(x, y) % 64) + y % 3 * 0x1000);
    };
    layouts.push_back({ "Grey16Keyed", 16, 0, Chunk("tRNS", { 0x42, 0x42 }),
        [=](Bytes& row, uint32_t x, uint32_t y) {
            const uint16_t s = sampleAt(x, y);
            row.insert(row.end(), { uint8_t(s >> 8), uint8_t(s) });
        },
        [=](uint32_t x, uint32_t y) {
            const uint16_t s = sampleAt(x, y);
            const auto v = static_cast<uint8_t>(s >> 8);
            return std::array<uint8_t, 4> { v, v, v, uint8_t(s == 0x4242 ? 0 : 255) };
        } });
    // An 8-bit RGB key: the pixels whose colour is the key vanish.
    const auto keyAt = [](uint32_t x, uint32_t y) { return (x + y) % 9 == 0; };
    layouts.push_back({ "RGB8Keyed", 8, 2, Chunk("tRNS", { 0, 10, 0, 20, 0, 30 }),
        [=](Bytes& row, uint32_t x, uint32_t y) {
            if (keyAt(x, y))
                row.insert(row.end(), { 10, 20, 30 });
            else
                row.insert(row.end(), { Smooth(x, y, 0), uint8_t(Smooth(x, y, 1) | 1), Smooth(x, y, 2) });
        },
        [=](uint32_t x, uint32_t y) {
            if (keyAt(x, y))
                return std::array<uint8_t, 4> { 30, 20, 10, 0 };
            return std::array<uint8_t, 4> { Smooth(x, y, 2), uint8_t(Smooth(x, y, 1) | 1), Smooth(x, y, 0), 255 };
        } });
    // Four bits of grey a pixel, two pixels a byte: the ramp's levels are 17 apart.
    const auto nibbleAt = [](uint32_t x, uint32_t y) { return uint8_t((x / 5 + y / 3 + Noise(x, y) % 3) % 16); };
    layouts.push_back({ "Grey4", 4, 0, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            if (x % 2 == 0)
                row.push_back(0);
            row.back() |= static_cast<uint8_t>(nibbleAt(x, y) << (4 - 4 * (x % 2)));
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t v = static_cast<uint8_t>(nibbleAt(x, y) * 17);
            return std::array<uint8_t, 4> { v, v, v, 255 };
        } });
    const auto pairAt = [](uint32_t x, uint32_t y) { return uint8_t((x / 2 + y + Noise(x, y) % 2) % 4); };
    layouts.push_back({ "Palette2", 2, 3, Palette(),
        [=](Bytes& row, uint32_t x, uint32_t y) {
            if (x % 4 == 0)
                row.push_back(0);
            row.back() |= static_cast<uint8_t>(pairAt(x, y) << (6 - 2 * (x % 4)));
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t i = pairAt(x, y);
            return std::array<uint8_t, 4> { uint8_t(i * 7), uint8_t(255 - i), i, 255 };
        } });
    layouts.push_back({ "Grey16", 16, 0, {},
        [](Bytes& row, uint32_t x, uint32_t y) {
            row.insert(row.end(), { Smooth(x, y, 1), uint8_t(Noise(x, y)) });
        },
        [](uint32_t x, uint32_t y) {
            const uint8_t v = Smooth(x, y, 1);
            return std::array<uint8_t, 4> { v, v, v, 255 };
        } });
    // A 16-bit RGB key: only the pixels of the whole key vanish.
    layouts.push_back({ "RGB16Keyed", 16, 2, Chunk("tRNS", { 0x10, 0x11, 0x20, 0x22, 0x30, 0x33 }),
        [=](Bytes& row, uint32_t x, uint32_t y) {
            const uint8_t low = keyAt(x, y) ? 0 : uint8_t(Noise(x, y) | 1);
            row.insert(row.end(),
                { 0x10, uint8_t(low ? low : 0x11), 0x20, uint8_t(low ? low : 0x22), 0x30, uint8_t(low ? low : 0x33) });
        },
        [=](uint32_t x, uint32_t y) {
            return std::array<uint8_t, 4> { 0x30, 0x20, 0x10, uint8_t(keyAt(x, y) ? 0 : 255) };
        } });
    layouts.push_back({ "GreyAlpha8", 8, 4, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            row.insert(row.end(), { Smooth(x, y, 2), alphaAt(x, y) });
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t v = Smooth(x, y, 2);
            return std::array<uint8_t, 4> { v, v, v, alphaAt(x, y) };
        } });
    layouts.push_back({ "GreyAlpha16", 16, 4, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            row.insert(row.end(), { Smooth(x, y, 0), uint8_t(Noise(x, y)), alphaAt(x, y), uint8_t(Noise(y, x)) });
        },
        [=](uint32_t x, uint32_t y) {
            const uint8_t v = Smooth(x, y, 0);
            return std::array<uint8_t, 4> { v, v, v, alphaAt(x, y) };
        } });
    layouts.push_back({ "RGBA16", 16, 6, {},
        [=](Bytes& row, uint32_t x, uint32_t y) {
            for (uint32_t c = 0; c < 3; ++c)
                row.insert(row.end(), { Smooth(x, y, c), uint8_t(Noise(x + c, y)) });
            row.insert(row.end(), { alphaAt(x, y), uint8_t(Noise(y, x)) });
        },
        [=](uint32_t x, uint32_t y) {
            return std::array<uint8_t, 4> { Smooth(x, y, 2), Smooth(x, y, 1), Smooth(x, y, 0), alphaAt(x, y) };
        } });
    return layouts;
}

Bytes FileOf(const TLayout& layout, uint32_t width = kWidth, uint32_t height = kHeight)
{
    std::vector<Bytes> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            layout.Write(rows[y], x, y);
    return File(Header(width, height, layout.Depth, layout.ColorType), layout.Extra, Unfiltered(rows));
}

// The same rows as Adam7 passes.
Bytes InterlacedFileOf(const TLayout& layout, uint32_t width = kWidth, uint32_t height = kHeight)
{
    constexpr uint32_t samples[7] = { 1, 0, 3, 1, 2, 0, 4 };
    std::vector<Bytes> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            layout.Write(rows[y], x, y);
    return File(Header(width, height, layout.Depth, layout.ColorType, 1), layout.Extra,
        InterlacedUnfiltered(rows, width, layout.Depth * samples[layout.ColorType]));
}

TRect Stretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect Centred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    return { (W - gw) / 2, (H - gh) / 2, (W - gw) / 2 + gw, (H - gh) / 2 + gh };
}

class PngReduce : public testing::TestWithParam<TLayout> { };

TEST_P(PngReduce, DrawnSmallerKeepsTheAreaShrinkOfItsColours)
{
    const TLayout& layout = GetParam();
    const Bytes file = FileOf(layout);
    for (const auto& [w, h] : { std::pair { 75, 50 }, std::pair { 200, 203 }, std::pair { 1, 1 } }) {
        const LoadResult loaded = LoadFor(file, { &Stretched, w, h });
        ASSERT_EQ(loaded.Error, "");
        const TPNGObject& picture = *loaded.Picture;
        EXPECT_EQ(picture.GetWidth(), int32_t(kWidth));
        EXPECT_EQ(picture.GetHeight(), int32_t(kHeight));
        EXPECT_EQ(picture.HeaderChunk().Pixels(), nullptr) << "the whole picture was kept";
        ASSERT_NE(picture.Reduced, nullptr);
        EXPECT_EQ(picture.Reduced->GetWidth(), w);
        EXPECT_EQ(picture.Reduced->GetHeight(), h);

        // The reference: the full-size colours, premultiplied, shrunk by the resampler.
        std::vector<uint8_t> source(size_t { kWidth } * kHeight * 4), shrunk(size_t(w) * h * 4);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                std::array<uint8_t, 4> p = layout.Shown(x, y);
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
                std::copy(p.begin(), p.end(), &source[(size_t { y } * kWidth + x) * 4]);
            }
        ResamplePixels({ source.data(), int32_t(kWidth), int32_t(kHeight), ptrdiff_t { kWidth } * 4 },
            { shrunk.data(), w, h, ptrdiff_t(w) * 4 }, 4);
        const std::vector<uint8_t> kept = KeptPixels(*picture.Reduced);
        int largest = 0;
        for (size_t i = 0; i < kept.size(); i += 4) {
            const uint8_t a = shrunk[i + 3];
            largest = std::max(largest, std::abs(kept[i + 3] - a));
            // Colours as premultiplied again, which is what drawing blends.
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, std::abs((kept[i + c] * a + 127) / 255 - shrunk[i + c]));
        }
        EXPECT_LE(largest, 1) << w << "x" << h;
    }
}

TEST_P(PngReduce, AtItsOwnSizeKeepsExactlyThePartThatShows)
{
    const TLayout& layout = GetParam();
    const Bytes file = FileOf(layout);
    for (const TDecodeTarget target : { TDecodeTarget { &Centred, 100, 60 }, TDecodeTarget { &Centred, 1000, 60 } }) {
        const LoadResult loaded = LoadFor(file, target);
        ASSERT_EQ(loaded.Error, "");
        const TPNGObject& picture = *loaded.Picture;
        ASSERT_NE(picture.Reduced, nullptr);
        const TDecodedPart part = picture.HeaderChunk().Part();
        EXPECT_EQ(part, PartToDecode(target, kWidth, kHeight));
        const std::vector<uint8_t> kept = KeptPixels(*picture.Reduced);
        size_t at = 0;
        bool same = true;
        for (int32_t y = part.Window.Top; y < part.Window.Bottom; ++y)
            for (int32_t x = part.Window.Left; x < part.Window.Right; ++x, at += 4) {
                const std::array<uint8_t, 4> p = layout.Shown(uint32_t(x), uint32_t(y));
                // A transparent pixel's colour does not show.
                same = same && kept[at + 3] == p[3] && (p[3] == 0 || std::equal(p.begin(), p.begin() + 3, &kept[at]));
            }
        EXPECT_TRUE(same);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PngReduce, testing::ValuesIn(Layouts()), [](const auto& info) { return std::string(info.param.Name); });

// Drawn at its own size, rows below what shows are not decoded; the chunks after the image data,
// which is spread over many chunks, are read as ever.
TEST(PngReduceKeep, AtItsOwnSizeStopsBelowThePartAndReadsTheChunksAfterTheData)
{
    std::vector<Bytes> rows(kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            rows[y].insert(rows[y].end(), { Smooth(x, y, 0), Smooth(x, y, 1), Smooth(x, y, 2) });
    Bytes data = ImageData(Compress(Unfiltered(rows), 0), 4096);
    const Bytes text = Chunk("tEXt", { 'T', 'i', 't', 'l', 'e', 0, 'A', 'b', 'c' });
    const Bytes whole = Join({ Signature(), Header(kWidth, kHeight, 8, 2), data, text, End() });
    const LoadResult shown = LoadFor(whole, { &Centred, 100, 60 });
    ASSERT_EQ(shown.Error, "");
    const auto* title = shown.Picture->ChunkList.ItemOf<TChunktEXt>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->Text, "Abc");
    EXPECT_EQ(shown.Picture->HeaderChunk().Part().Window.Bottom, 131);
}

// A second header that says the rows are interlaced leaves a picture kept in part with no rows
// to store (found by fuzzing: the interlaced rows went into the whole picture's missing storage).
TEST(PngReduceKeep, ALaterHeaderSayingInterlacedStoresNothing)
{
    std::vector<Bytes> rows(32, Bytes(8, 0x1B));
    const Bytes file = File(Header(32, 32, 2, 3), Header(32, 32, 2, 0, 1), Unfiltered(rows));
    const LoadResult loaded = LoadFor(file, { &Stretched, 7, 5 });
    ASSERT_NE(loaded.Picture->Reduced, nullptr);
    // Opaque black: the rows stay zero, as a decode that stops early leaves them.
    std::vector<uint8_t> black;
    for (int i = 0; i < 7 * 5; ++i)
        black.insert(black.end(), { 0, 0, 0, 255 });
    EXPECT_EQ(KeptPixels(*loaded.Picture->Reduced), black) << loaded.Error;
}

// The budget charges what is kept: a picture far beyond it at full size loads when it is drawn
// small, and is refused only where its reduced form, or its size, does not fit.
TEST(PngReduceKeep, TheBudgetChargesOnlyWhatIsKept)
{
    constexpr uint32_t side = 9500; // 270 MB of 24-bit rows at full size
    const Bytes file = Join({ Signature(), Header(side, side, 8, 2),
        ImageData(CompressZeros(uint64_t { side * 3 + 1 } * side), 1 << 20), End() });
    EXPECT_EQ(LoadFor(file, {}).Error, SPictureTooLarge);
    const LoadResult small = LoadFor(file, { &Stretched, 1280, 720 });
    EXPECT_EQ(small.Error, "");
    EXPECT_EQ(small.Picture->Reduced->GetWidth(), 1280);
    EXPECT_EQ(LoadFor(file, { &Centred, 640, 480 }).Error, "");
    // Drawn whole into a frame as large as itself, it is the full size again.
    EXPECT_EQ(LoadFor(file, { &Stretched, int32_t(side), int32_t(side) }).Error, SPictureTooLarge);
}

// An interlaced picture is reduced as its passes come, never decoded whole: at its own size it
// keeps exactly what the progressive one keeps; drawn smaller, the pieces of each row that the
// passes bring are narrowed one by one, so a byte is at most 1 from the progressive one's. Every
// layout, on the large picture and on every Adam7 shape up to 9 x 9, where passes are empty.
TEST(PngReduceKeep, AnInterlacedPictureKeepsWhatTheProgressiveOneKeeps)
{
    std::vector<std::pair<uint32_t, uint32_t>> sizes { { kWidth, kHeight } };
    for (uint32_t w = 1; w <= 9; ++w)
        for (uint32_t h = 1; h <= 9; ++h)
            sizes.emplace_back(w, h);
    for (const TLayout& layout : Layouts()) {
        SCOPED_TRACE(layout.Name);
        for (const auto& [w, h] : sizes) {
            const auto gw = int32_t(w), gh = int32_t(h);
            const Bytes progressiveFile = FileOf(layout, w, h), interlacedFile = InterlacedFileOf(layout, w, h);
            for (const TDecodeTarget target : { TDecodeTarget { &Stretched, std::max(1, gw / 4), std::max(1, gh / 4) },
                     TDecodeTarget { &Stretched, std::max(1, gw - 1), gh }, TDecodeTarget { &Stretched, 1, 1 },
                     TDecodeTarget { &Centred, std::max(1, gw - 2), std::max(1, gh / 2) } }) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " into " << target.Width << "x" << target.Height);
                const LoadResult progressive = LoadFor(progressiveFile, target);
                const LoadResult interlaced = LoadFor(interlacedFile, target);
                ASSERT_EQ(interlaced.Error, "");
                const TDecodedPart part = PartToDecode(target, gw, gh);
                ASSERT_EQ(interlaced.Picture->HeaderChunk().Part(), part);
                if (part == WholePart(gw, gh)) {
                    EXPECT_EQ(interlaced.Picture->Reduced, nullptr);
                    continue;
                }
                ASSERT_NE(interlaced.Picture->Reduced, nullptr);
                EXPECT_EQ(interlaced.Picture->HeaderChunk().Pixels(), nullptr) << "the whole picture was kept";
                const std::vector<uint8_t> kept = KeptPixels(*interlaced.Picture->Reduced);
                const std::vector<uint8_t> expected = KeptPixels(*progressive.Picture->Reduced);
                if (part.Reduced())
                    EXPECT_LE(LargestPremultipliedDifference(kept, expected), 1);
                else
                    EXPECT_EQ(kept, expected);
            }
        }
    }
}

// Drawn at its own size, the last pass's rows below what shows are not decoded; the chunks after
// the image data are read as ever.
TEST(PngReduceKeep, AnInterlacedPictureAtItsOwnSizeStopsBelowThePart)
{
    const TLayout layout = Layouts()[0];
    const Bytes progressive = FileOf(layout);
    Bytes interlaced = InterlacedFileOf(layout);
    const Bytes text = Chunk("tEXt", { 'T', 'i', 't', 'l', 'e', 0, 'A', 'b', 'c' });
    interlaced.insert(interlaced.end() - ptrdiff_t(End().size()), text.begin(), text.end());
    const LoadResult shown = LoadFor(interlaced, { &Centred, 100, 60 });
    ASSERT_EQ(shown.Error, "");
    const auto* title = shown.Picture->ChunkList.ItemOf<TChunktEXt>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->Text, "Abc");
    EXPECT_EQ(
        KeptPixels(*shown.Picture->Reduced), KeptPixels(*LoadFor(progressive, { &Centred, 100, 60 }).Picture->Reduced));
}

// An interlaced picture far beyond the budget at full size loads when drawn small: what is charged
// is the kept part and the sums of its shrink.
TEST(PngReduceKeep, TheBudgetChargesAnInterlacedPictureOnlyWhatIsKept)
{
    constexpr uint32_t side = 9500;
    constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    uint64_t rawBytes = 0;
    for (int pass = 0; pass < 7; ++pass)
        rawBytes += (uint64_t { side - firstRow[pass] + rowStep[pass] - 1 } / rowStep[pass])
            * ((uint64_t { side - firstColumn[pass] } + columnStep[pass] - 1) / columnStep[pass] * 3 + 1);
    const Bytes file
        = Join({ Signature(), Header(side, side, 8, 2, 1), ImageData(CompressZeros(rawBytes), 1 << 20), End() });
    EXPECT_EQ(LoadFor(file, {}).Error, SPictureTooLarge);
    const LoadResult small = LoadFor(file, { &Stretched, 1280, 720 });
    ASSERT_EQ(small.Error, "");
    ASSERT_NE(small.Picture->Reduced, nullptr);
    EXPECT_EQ(small.Picture->Reduced->GetWidth(), 1280);
    EXPECT_EQ(LoadFor(file, { &Centred, 640, 480 }).Error, "");
}

TEST(PngReduceKeep, ServesSmallerTargetsAndNotLargerOnes)
{
    const Bytes file = FileOf(Layouts()[0]);
    const LoadResult loaded = LoadFor(file, { &Stretched, 150, 100 });
    ASSERT_EQ(loaded.Error, "");
    EXPECT_TRUE(loaded.Picture->ServesTarget({ &Stretched, 150, 100 }));
    EXPECT_TRUE(loaded.Picture->ServesTarget({ &Stretched, 75, 20 }));
    EXPECT_FALSE(loaded.Picture->ServesTarget({ &Stretched, 151, 100 }));
    EXPECT_FALSE(loaded.Picture->ServesTarget({}));
    // Without a target the picture is kept whole.
    EXPECT_EQ(Load(file).Picture->Reduced, nullptr);
}

} // namespace
