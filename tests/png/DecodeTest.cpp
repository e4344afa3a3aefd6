// Image data: unfiltering, the store procedures, Adam7, and data spread over IDAT chunks.
#include "png/pngdecode.h"
#include "png/pnglang.h"
#include "png/pngrows_x86.h"
#include "tests/png/LiteralReader.h"
#include "tests/png/PngTestSupport.h"
#include <random>

using namespace pngtest;

namespace {

uint8_t ReferencePaeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters a row the way an encoder does (the inverse of the decoder's unfiltering).
Bytes FilterRow(uint8_t filter, const Bytes& row, const Bytes& previous, size_t stride)
{
    Bytes out(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= stride ? row[i - stride] : 0;
        const int b = previous[i];
        const int c = i >= stride ? previous[i - stride] : 0;
        int predictor = 0;
        switch (filter) {
        case 1:
            predictor = a;
            break;
        case 2:
            predictor = b;
            break;
        case 3:
            predictor = (a + b) / 2;
            break;
        case 4:
            predictor = ReferencePaeth(a, b, c);
            break;
        }
        out[i] = static_cast<uint8_t>(row[i] - predictor);
    }
    return out;
}

} // namespace

TEST(PngUnfilter, EveryFilterAndStrideUndoesTheEncoderFilter)
{
    std::mt19937 random(7);
    for (uint32_t stride = 1; stride <= 8; ++stride) {
        for (uint8_t filter = 0; filter <= 4; ++filter) {
            SCOPED_TRACE(::testing::Message() << "stride " << stride << " filter " << int(filter));
            const size_t size = stride * 37;
            Bytes previous(size), row(size);
            for (auto* v : { &previous, &row })
                for (uint8_t& b : *v)
                    b = static_cast<uint8_t>(random());
            Bytes filtered = FilterRow(filter, row, previous, stride);
            // The decoder's row buffers have spare bytes after the data.
            filtered.resize(size + 32);
            previous.resize(size + 32);
            UnfilterRow(filter, filtered.data(), previous.data(), size, stride);
            filtered.resize(size);
            EXPECT_EQ(filtered, row);
        }
    }
}

// Caps the vector tier for a test and puts the cap back afterwards (the test command may have set
// one for the whole run).
class TTierCap {
public:
    explicit TTierCap(TCpuTier cap) { ForceCpuTier(cap); }
    ~TTierCap() { ForceCpuTier(m_saved); }

private:
    TCpuTier m_saved = CpuTier();
};

// Every tier this processor has, from scalar up, each checked against the scalar filters.
std::vector<TCpuTier> TiersHere()
{
    std::vector<TCpuTier> tiers;
    for (int t = 0; t <= static_cast<int>(CpuTier()); ++t)
        tiers.push_back(static_cast<TCpuTier>(t));
    return tiers;
}

TEST(PngUnfilter, EveryTierAndThePairedRowsGiveTheScalarResult)
{
    // Sizes around the pair loop's start-up and wind-down, and wide rows; strides of the tiers'
    // own loops and of the scalar ones.
    std::mt19937 random(5);
    for (const TCpuTier tier : TiersHere()) {
        for (const uint32_t stride : { 1u, 2u, 3u, 4u, 6u, 8u }) {
            const TRowUnfilter scalar = ChooseRowUnfilter(stride, TCpuTier::Scalar);
            const TRowUnfilter tiered = ChooseRowUnfilter(stride, tier);
            for (const size_t pixels : { 1, 2, 3, 4, 5, 17, 333 }) {
                SCOPED_TRACE(::testing::Message() << CpuTierName(tier) << " stride " << stride << " pixels " << pixels);
                const size_t size = stride * pixels;
                Bytes above(size + 32), upper(size + 32), lower(size + 32);
                for (auto* v : { &above, &upper, &lower })
                    for (uint8_t& b : *v)
                        b = static_cast<uint8_t>(random());
                for (uint8_t filter = 0; filter <= 5; ++filter) {
                    Bytes expected = upper, row = upper;
                    scalar.Unfilter(filter, expected.data(), above.data(), size);
                    tiered.Unfilter(filter, row.data(), above.data(), size);
                    EXPECT_TRUE(std::equal(row.begin(), row.begin() + size, expected.begin())) << int(filter);
                }
                if (!tiered.PaethPair)
                    continue;
                // Two Paeth rows at once: the upper row in place, the lower one over the row above.
                Bytes expectedUpper = upper, expectedLower = lower;
                scalar.Unfilter(4, expectedUpper.data(), above.data(), size);
                scalar.Unfilter(4, expectedLower.data(), expectedUpper.data(), size);
                Bytes row = upper, overAbove = above;
                tiered.PaethPair(row.data(), overAbove.data(), lower.data(), size);
                EXPECT_TRUE(std::equal(row.begin(), row.begin() + size, expectedUpper.begin()));
                EXPECT_TRUE(std::equal(overAbove.begin(), overAbove.begin() + size, expectedLower.begin()));
            }
        }
    }
}

TEST(PngUnfilter, WorkedExamples)
{
    Bytes row = { 10, 20, 30, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    const Bytes zero(row.size(), 0);
    UnfilterRow(1, row.data(), zero.data(), 6, 3);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), (Bytes { 10, 20, 30, 11, 21, 31 }));
    // Paeth with a = 10 (left), b = 20 (above), c = 15 (above left): pa = 5, pb = 5, pc = 0, so c.
    Bytes paeth = { static_cast<uint8_t>(10 - 15), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    const Bytes above = { 15, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    UnfilterRow(4, paeth.data(), above.data(), 2, 1);
    EXPECT_EQ(paeth[0], 10); // no left neighbour: the byte above
    EXPECT_EQ(paeth[1], 16); // 1 + c
    // Filter type 5 leaves the row as it is.
    Bytes odd = { 1, 2, 3 };
    odd.resize(20);
    UnfilterRow(5, odd.data(), zero.data(), 3, 1);
    EXPECT_EQ(Bytes(odd.begin(), odd.begin() + 3), (Bytes { 1, 2, 3 }));
}

TEST(PngStore, SubByteAndSixteenBitSamples)
{
    // 2-bit palette: samples 3, 2, 1, 0 become the half-bytes 3, 2, 1, 0.
    auto palette = LoadGood(File(Header(4, 1, 2, 3), Chunk("PLTE", Bytes(12, 0)), Unfiltered({ { 0xE4 } })));
    EXPECT_EQ(palette->HeaderChunk().Pixels()[0], 0x32);
    EXPECT_EQ(palette->HeaderChunk().Pixels()[1], 0x10);
    // 2-bit grey: samples 3, 2, 1, 0 become ramp indices 15, 10, 5, 0 (grey 255, 170, 85, 0).
    auto grey = LoadGood(File(Header(4, 1, 2, 0), {}, Unfiltered({ { 0xE4 } })));
    EXPECT_EQ(grey->HeaderChunk().Pixels()[0], 0xFA);
    EXPECT_EQ(grey->HeaderChunk().Pixels()[1], 0x50);
    EXPECT_EQ(grey->GetPixel(0, 0), RGB(255, 255, 255));
    // 16-bit RGB keeps the first byte of each sample, through the gamma table.
    Bytes gamma;
    PutBigEndian32(gamma, 100000);
    auto rgb
        = LoadGood(File(Header(1, 1, 16, 2), Chunk("gAMA", gamma), Unfiltered({ { 0x12, 0x34, 64, 0, 1, 0xFF } })));
    EXPECT_EQ(rgb->GetPixel(0, 0), RGB(rgb->GammaLut[0x12], rgb->GammaLut[64], rgb->GammaLut[1]));
    // Grey with alpha: grey raw (the ramp carries gamma), alpha raw.
    auto greyAlpha = LoadGood(File(Header(1, 1, 16, 4), Chunk("gAMA", gamma), Unfiltered({ { 0x40, 0, 0x80, 0x11 } })));
    EXPECT_EQ(greyAlpha->HeaderChunk().Pixels()[0], 0x40);
    EXPECT_EQ(greyAlpha->HeaderChunk().AlphaPlane()[0], 0x80);
}

TEST(PngStore, SixteenBitKeyIsMatchedOnTheFullSamples)
{
    // Key 0x1234: the pixel 0x12 0x35 keeps the same high byte but is not the key.
    auto grey = LoadGood(File(
        Header(3, 1, 16, 0), Chunk("tRNS", { 0x12, 0x34 }), Unfiltered({ { 0x12, 0x34, 0x12, 0x35, 0x00, 0x00 } })));
    EXPECT_EQ(grey->TransparencyKind(), TTransparencyKind::PerPixel);
    const uint8_t* alpha = grey->HeaderChunk().AlphaPlane();
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(Bytes(alpha, alpha + 3), (Bytes { 0, 255, 255 }));
    auto rgb = LoadGood(File(Header(2, 1, 16, 2), Chunk("tRNS", { 0, 1, 0, 2, 0, 3 }),
        Unfiltered({ { 0, 1, 0, 2, 0, 3, 0, 1, 0, 2, 1, 3 } })));
    EXPECT_EQ(Bytes(rgb->HeaderChunk().AlphaPlane(), rgb->HeaderChunk().AlphaPlane() + 2), (Bytes { 0, 255 }));
}

namespace {

struct Format {
    uint8_t ColorType, Depth;
};

constexpr Format AllFormats[] = { { 0, 1 }, { 0, 2 }, { 0, 4 }, { 0, 8 }, { 0, 16 }, { 2, 8 }, { 2, 16 }, { 3, 1 },
    { 3, 2 }, { 3, 4 }, { 3, 8 }, { 4, 8 }, { 4, 16 }, { 6, 8 }, { 6, 16 } };

uint32_t BitsPerPixel(const Format& f)
{
    const uint32_t channels = f.ColorType == 2 ? 3 : f.ColorType == 4 ? 2 : f.ColorType == 6 ? 4 : 1;
    return channels * f.Depth;
}

// A random picture as rows of packed pixels (the unfiltered file layout).
std::vector<Bytes> RandomImage(const Format& f, uint32_t width, uint32_t height, std::mt19937& random)
{
    std::vector<Bytes> rows(height, Bytes((width * BitsPerPixel(f) + 7) / 8));
    for (Bytes& row : rows)
        for (uint8_t& b : row)
            b = static_cast<uint8_t>(random());
    // Clear the spare bits of each row's last byte, which no pixel owns.
    const uint32_t used = width * BitsPerPixel(f) % 8;
    if (used)
        for (Bytes& row : rows)
            row.back() &= static_cast<uint8_t>(0xFF << (8 - used));
    return rows;
}

// Copies pixel x of one packed row to pixel k of another (zeroed) one.
void CopyPixel(const Bytes& from, uint32_t x, Bytes& to, uint32_t k, uint32_t bits)
{
    if (bits >= 8) {
        std::copy_n(from.begin() + x * bits / 8, bits / 8, to.begin() + k * bits / 8);
        return;
    }
    const uint32_t v = (from[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1);
    to[k * bits / 8] |= static_cast<uint8_t>(v << (8 - bits - k * bits % 8));
}

// Filters each row with a filter chosen by its index, as a real encoder mixes them.
Bytes FilteredRows(const std::vector<Bytes>& rows, uint32_t stride, uint32_t seed)
{
    Bytes out;
    Bytes previous(rows.empty() ? 0 : rows[0].size(), 0);
    for (size_t y = 0; y < rows.size(); ++y) {
        const uint8_t filter = static_cast<uint8_t>((y + seed) % 5);
        out.push_back(filter);
        const Bytes filtered = FilterRow(filter, rows[y], previous, stride);
        out.insert(out.end(), filtered.begin(), filtered.end());
        previous = rows[y];
    }
    return out;
}

Bytes Interlaced(const std::vector<Bytes>& rows, const Format& f, uint32_t width, uint32_t stride)
{
    constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    const uint32_t bits = BitsPerPixel(f);
    Bytes out;
    for (int pass = 0; pass < 7; ++pass) {
        if (width <= firstColumn[pass])
            continue;
        const uint32_t passWidth = (width - firstColumn[pass] + columnStep[pass] - 1) / columnStep[pass];
        std::vector<Bytes> reduced;
        for (uint32_t y = firstRow[pass]; y < rows.size(); y += rowStep[pass]) {
            Bytes row((passWidth * bits + 7) / 8, 0);
            for (uint32_t k = 0; k < passWidth; ++k)
                CopyPixel(rows[y], firstColumn[pass] + k * columnStep[pass], row, k, bits);
            reduced.push_back(row);
        }
        const Bytes filtered = FilteredRows(reduced, stride, static_cast<uint32_t>(pass));
        out.insert(out.end(), filtered.begin(), filtered.end());
    }
    return out;
}

Bytes PictureFile(
    const Format& f, uint32_t width, uint32_t height, uint8_t interlace, const Bytes& raw, size_t pieceSize = 0)
{
    const Bytes palette = f.ColorType == 3 ? Chunk("PLTE", Bytes(768, 9)) : Bytes {};
    return File(Header(width, height, f.Depth, f.ColorType, interlace), palette, raw, pieceSize);
}

Bytes StoredPixels(const TPNGObject& picture)
{
    const TChunkIHDR& header = picture.HeaderChunk();
    return Bytes(header.Pixels(), header.Pixels() + size_t(header.DibRowSize) * header.Height);
}

Bytes StoredAlpha(const TPNGObject& picture)
{
    const TChunkIHDR& header = picture.HeaderChunk();
    if (!header.AlphaPlane())
        return {};
    return Bytes(header.AlphaPlane(), header.AlphaPlane() + size_t(header.Width) * header.Height);
}

} // namespace

TEST(PngAdam7, InterlacedPicturesStoreTheSamePixelsAsProgressiveOnes)
{
    std::mt19937 random(11);
    for (const Format& f : AllFormats) {
        for (uint32_t width : { 1u, 2u, 3u, 5u, 8u, 13u }) {
            for (uint32_t height : { 1u, 3u, 9u }) {
                SCOPED_TRACE(::testing::Message() << "colour type " << int(f.ColorType) << " depth " << int(f.Depth)
                                                  << " size " << width << "x" << height);
                const uint32_t stride = FilterStrideFor(f.ColorType, f.Depth);
                const auto rows = RandomImage(f, width, height, random);
                auto progressive = LoadGood(PictureFile(f, width, height, 0, FilteredRows(rows, stride, width)));
                auto interlaced = LoadGood(PictureFile(f, width, height, 1, Interlaced(rows, f, width, stride)));
                ASSERT_TRUE(progressive->HasHeader() && interlaced->HasHeader());
                // Progressive rows keep the spare bits of the last byte; compare pixel by pixel there.
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x)
                        ASSERT_EQ(progressive->GetPixel(x, y), interlaced->GetPixel(x, y)) << x << "," << y;
                EXPECT_EQ(StoredAlpha(*progressive), StoredAlpha(*interlaced));
                if (BitsPerPixel(f) >= 8) {
                    EXPECT_EQ(StoredPixels(*progressive), StoredPixels(*interlaced));
                }
            }
        }
    }
}

TEST(PngImageData, SplitChunksLargeChunksAndTheLastChunksRest)
{
    std::mt19937 random(3);
    const Format rgba { 6, 8 };
    const auto rows = RandomImage(rgba, 200, 150, random);
    const Bytes raw = FilteredRows(rows, 4, 0);
    // Barely compressible data: a single chunk holds well over 65535 bytes.
    auto whole = LoadGood(PictureFile(rgba, 200, 150, 0, raw));
    auto bytewise = LoadGood(PictureFile(rgba, 200, 150, 0, raw, 1));
    EXPECT_EQ(StoredPixels(*whole), StoredPixels(*bytewise));
    EXPECT_EQ(StoredAlpha(*whole), StoredAlpha(*bytewise));
    EXPECT_EQ(whole->GetPixel(0, 0), RGB(rows[0][0], rows[0][1], rows[0][2]));

    // Rows wider than the staging threshold are inflated straight into place; split or whole, and
    // with a truncated or corrupt end, they give what the narrow path gives.
    const auto wideRows = RandomImage(rgba, 1100, 5, random);
    const Bytes wideRaw = FilteredRows(wideRows, 4, 2);
    auto wide = LoadGood(PictureFile(rgba, 1100, 5, 0, wideRaw));
    auto wideSplit = LoadGood(PictureFile(rgba, 1100, 5, 0, wideRaw, 777));
    EXPECT_EQ(StoredPixels(*wide), StoredPixels(*wideSplit));
    EXPECT_EQ(wide->GetPixel(1099, 4), RGB(wideRows[4][4396], wideRows[4][4397], wideRows[4][4398]));

    // Data the rows do not need at the end of a large last chunk is read through its CRC.
    Bytes padded = Compress(raw);
    padded.insert(padded.end(), 100000, 0);
    auto withRest = LoadGood(Join({ Signature(), Header(200, 150, 8, 6), ImageData(padded), End() }));
    EXPECT_EQ(StoredPixels(*withRest), StoredPixels(*whole));
    Bytes badRest = Join({ Signature(), Header(200, 150, 8, 6), ImageData(padded), End() });
    badRest[badRest.size() - 12 - 5] ^= 1; // the last padding byte before the IDAT CRC
    EXPECT_EQ(Load(badRest).ErrorClass, "EPngInvalidCRC");
}

TEST(PngImageData, OneCallInflateTakesOnlyIntactRunsAndGivesTheRowByRowOutcome)
{
    // A file in memory is inflated in one call only when its run of IDAT chunks is whole and intact
    // and inflates to exactly the rows; every other file is read through the streaming inflate. Either
    // way the outcome is row-by-row reading's, and the chunks after the run are read as they are then.
    std::mt19937 random(8);
    const Format rgb { 2, 8 };
    const auto rows = RandomImage(rgb, 40, 30, random);
    const Bytes raw = FilteredRows(rows, 3, 4);
    const Bytes data = Compress(raw);
    const Bytes header = Header(40, 30, 8, 2);
    const Bytes text = Chunk("tEXt", { 'k', 0, 'v' });
    Bytes wrongCheck = data;
    wrongCheck.back() ^= 1;
    const Bytes half(data.begin(), data.begin() + data.size() / 2), rest(data.begin() + data.size() / 2, data.end());
    const Bytes cutChunk = Chunk("IDAT", Bytes(40, 7));
    struct Case {
        const char* Name;
        Bytes File;
        bool Whole;
        const char* ErrorClass;
    };
    const Case cases[] = {
        { "one chunk", Join({ Signature(), header, ImageData(data), End() }), true, "" },
        { "chunks of 1 byte and an empty one",
            Join({ Signature(), header, ImageData(half, 1), Chunk("IDAT", {}), ImageData(rest, 1), End() }), true, "" },
        // The stream stands after the run: the text chunk is read, a later run passed over.
        { "text after the run", Join({ Signature(), header, ImageData(data, 100), text, ImageData(data), End() }), true,
            "" },
        { "a cut chunk after the run",
            Join({ Signature(), header, ImageData(data), Bytes(cutChunk.begin(), cutChunk.begin() + 20) }), true,
            "EPngUnexpectedEnd" },
        // The rows never reach the chunk with the wrong CRC, so it is never tested.
        { "a wrong CRC after the rows", Join({ Signature(), header, ImageData(data), Chunk("IDAT", { 1 }, 1), End() }),
            false, "" },
        { "a wrong CRC inside the run", Join({ Signature(), header, ImageData(half), Chunk("IDAT", rest, 1), End() }),
            false, "EPngInvalidCRC" },
        { "a text chunk inside the run", Join({ Signature(), header, ImageData(half), text, ImageData(rest), End() }),
            false, "EPNGMissingMultipleIDAT" },
        { "data past the rows", Join({ Signature(), header, ImageData(Compress(Join({ raw, Bytes(50, 0) }))), End() }),
            false, "" },
        { "a wrong check", Join({ Signature(), header, ImageData(wrongCheck), End() }), false, "EPNGZLIBError" },
        { "a wrong check in a chunk of its own",
            Join({ Signature(), header, ImageData(Bytes(wrongCheck.begin(), wrongCheck.end() - 4)),
                ImageData(Bytes(wrongCheck.end() - 4, wrongCheck.end())), End() }),
            false, "" },
        { "an early end", Join({ Signature(), Header(40, 31, 8, 2), ImageData(data), End() }), false,
            "EPNGMissingMultipleIDAT" },
        { "interlaced", PictureFile(rgb, 40, 30, 1, Interlaced(rows, rgb, 40, 3)), true, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const LoadResult result = Load(c.File);
        EXPECT_EQ(result.ErrorClass, c.ErrorClass) << result.Error;
        EXPECT_EQ(InflatedWhole(*result.Picture), c.Whole);
        EXPECT_TRUE(OutcomeOf(result) == OutcomeOf(LoadLiterally(c.File)));
        const LoadResult copied = LoadCopying(c.File);
        EXPECT_FALSE(InflatedWhole(*copied.Picture));
        EXPECT_TRUE(OutcomeOf(copied) == OutcomeOf(result));
        EXPECT_EQ(copied.Picture->ChunkList.Count(), result.Picture->ChunkList.Count());
    }
}

TEST(PngImageData, OneCallInflateThatDoesNotFitTheBudgetLeavesItToTheStreamingInflate)
{
    // 300 x 200 RGB: 180 000 bytes of pixels, 180 200 of filtered rows.
    std::mt19937 random(9);
    const Format rgb { 2, 8 };
    const auto rows = RandomImage(rgb, 300, 200, random);
    const Bytes file = PictureFile(rgb, 300, 200, 0, FilteredRows(rows, 3, 1), 8192);
    const LoadResult roomy = Load(file);
    ASSERT_EQ(roomy.Error, "");
    EXPECT_TRUE(InflatedWhole(*roomy.Picture));
    // Room for the pixels and the streaming inflate's work memory, not for the filtered rows.
    LoadResult tight;
    tight.Picture->Budget.Limit = 300 * 200 * 3 + 120 * 1024;
    TBufferStream stream(file.data(), file.size());
    tight.Picture->LoadFromStream(stream);
    EXPECT_FALSE(InflatedWhole(*tight.Picture));
    EXPECT_EQ(StoredPixels(*tight.Picture), StoredPixels(*roomy.Picture));
    EXPECT_LE(tight.Picture->Budget.Used, tight.Picture->Budget.Limit);
}

TEST(PngImageData, EarlyEndsFailThePictureAndKeepTheRowsSoFar)
{
    const Bytes raw = Unfiltered({ { 1, 2 }, { 3, 4 }, { 5, 6 } });
    // The compressed data ends after two rows, then IEND: image parts are missing; the rows so far
    // stay, the last one zero.
    const Bytes twoRows = Compress(Bytes(raw.begin(), raw.begin() + 6));
    LoadResult shortData = Load(Join({ Signature(), Header(2, 3, 8, 0), ImageData(twoRows), End() }));
    EXPECT_EQ(shortData.ErrorClass, "EPNGMissingMultipleIDAT");
    EXPECT_EQ(shortData.Picture->GetPixel(1, 1), RGB(4, 4, 4));
    EXPECT_EQ(shortData.Picture->GetPixel(1, 2), 0u);
    // The same for an interlaced picture, whose later passes find no data.
    LoadResult shortInterlaced
        = Load(Join({ Signature(), Header(2, 3, 8, 0, 1), ImageData(Compress({ 0, 7 })), End() }));
    EXPECT_EQ(shortInterlaced.ErrorClass, "EPNGMissingMultipleIDAT");
    EXPECT_EQ(shortInterlaced.Picture->GetPixel(0, 0), RGB(7, 7, 7));
    // The file ends inside the image data: rows so far are stored, the missing CRC fails the load.
    Bytes cut = Join({ Signature(), Header(2, 3, 8, 0), ImageData(Compress(raw, 0)) });
    cut.resize(cut.size() - 8);
    LoadResult result = Load(cut);
    EXPECT_EQ(result.ErrorClass, "EPngInvalidCRC");
    EXPECT_EQ(result.Picture->GetPixel(0, 0), RGB(1, 1, 1));
    // A stream asking for a preset dictionary cannot be decoded and must not hang.
    const Bytes dictionary = { 0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00 };
    EXPECT_EQ(Load(Join({ Signature(), Header(2, 3, 8, 0), ImageData(dictionary), End() })).ErrorClass,
        "EPNGMissingMultipleIDAT");
}

TEST(PngImageData, DamageAfterTheLastRowFailsOnlyWhereZlibMeetsIt)
{
    // The rows, a flush to a byte boundary, then a block of an invalid type. In the chunk that ends
    // the rows, zlib meets the bad block inside the last row's inflate; in a chunk of its own it is
    // never entered; a taller picture needs it.
    const Bytes rows = Unfiltered({ { 1, 2 }, { 3, 4 } });
    Bytes compressed(256);
    z_stream z {};
    deflateInit(&z, 6);
    z.next_in = const_cast<Bytef*>(rows.data());
    z.avail_in = static_cast<uInt>(rows.size());
    z.next_out = compressed.data();
    z.avail_out = static_cast<uInt>(compressed.size());
    deflate(&z, Z_FULL_FLUSH);
    compressed.resize(compressed.size() - z.avail_out);
    deflateEnd(&z);
    const Bytes bad = { 0xFF, 0xFF, 0xFF, 0xFF };
    const LoadResult sameChunk
        = Load(Join({ Signature(), Header(2, 2, 8, 0), ImageData(Join({ compressed, bad })), End() }));
    EXPECT_EQ(sameChunk.ErrorClass, "EPNGZLIBError");
    EXPECT_EQ(sameChunk.Picture->GetPixel(1, 1), RGB(4, 4, 4));
    auto ownChunk = LoadGood(Join({ Signature(), Header(2, 2, 8, 0), ImageData(compressed), ImageData(bad), End() }));
    EXPECT_EQ(ownChunk->GetPixel(1, 1), RGB(4, 4, 4));
    const LoadResult taller
        = Load(Join({ Signature(), Header(2, 3, 8, 0), ImageData(compressed), ImageData(bad), End() }));
    EXPECT_EQ(taller.ErrorClass, "EPNGZLIBError");
    EXPECT_EQ(taller.Picture->GetPixel(1, 1), RGB(4, 4, 4));
}

TEST(PngImageData, TheDataCheckIsMetWhereRowByRowReadingMeetsIt)
{
    // Narrow (staged) and wide (inflated in place) pictures; the data check at the end of the zlib
    // data is split over IDAT chunks of every small size.
    struct Case {
        uint32_t width;
        uint8_t colorType;
        uint32_t channels;
    };
    for (const Case c : { Case { 2, 0, 1 }, Case { 1100, 6, 4 } }) {
        std::vector<Bytes> rows(2, Bytes(c.width * c.channels));
        for (size_t i = 0; i < rows[1].size(); ++i)
            rows[0][i] = static_cast<uint8_t>(i * 7), rows[1][i] = static_cast<uint8_t>(i * 13 + 1);
        const Bytes good = Compress(Unfiltered(rows));
        Bytes bad = good;
        bad.back() ^= 0x40;
        for (const size_t piece : { size_t { 0 }, size_t { 1 }, size_t { 2 }, size_t { 3 }, size_t { 5 } }) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << ", chunks of " << piece);
            const auto file = [&](const Bytes& data, uint32_t height) {
                return Join({ Signature(), Header(c.width, height, 8, c.colorType), ImageData(data, piece), End() });
            };
            // A taller picture reads through the check: a wrong one is a data error, a right one
            // ends the data before the last row.
            const LoadResult tallerBad = Load(file(bad, 3));
            EXPECT_EQ(tallerBad.ErrorClass, "EPNGZLIBError");
            EXPECT_NE(tallerBad.Error.find("data error (-3)"), std::string::npos) << tallerBad.Error;
            EXPECT_EQ(Load(file(good, 3)).ErrorClass, "EPNGMissingMultipleIDAT");
            EXPECT_EQ(Load(file(good, 2)).ErrorClass, "");
            // With the rows complete, the check is met only when the last row's chunk holds it.
            const LoadResult complete = Load(file(bad, 2));
            EXPECT_TRUE(OutcomeOf(complete) == OutcomeOf(LoadLiterally(file(bad, 2))));
            if (piece == 0) {
                EXPECT_EQ(complete.ErrorClass, "EPNGZLIBError");
            }
            if (piece == 1) {
                EXPECT_EQ(complete.ErrorClass, "");
            }
        }
    }
}

TEST(PngChecks, WideCrcAndAdlerEqualZlibs)
{
    // Lengths around the vector widths and the Adler-32 run of 5552 bytes, at odd offsets, on
    // random bytes and on all-ones bytes (the largest sums), from fresh and running check values,
    // on every tier.
    std::mt19937 random(11);
    Bytes noise(70000 + 64);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(random());
    const Bytes ones(noise.size(), 0xFF);
    for (const TCpuTier tier : TiersHere())
        for (const Bytes* data : std::initializer_list<const Bytes*> { &noise, &ones })
            for (const size_t size :
                std::initializer_list<size_t> { 0, 1, 31, 32, 63, 64, 65, 95, 5551, 5552, 5553, 5600, 11104, 70000 })
                for (const uint32_t start : { 1u, 0xFFF0FFF0u, 0x12345678u }) {
                    const uint8_t* p = data->data() + 3;
                    const uInt n = static_cast<uInt>(size);
                    const uint32_t sums = (start >> 16) % 65521 << 16 | (start & 0xFFFF) % 65521;
                    const TTierCap cap(tier);
                    EXPECT_EQ(pngrows::Adler32(sums, p, size), adler32(sums, p, n)) << size;
                    EXPECT_EQ(pngrows::Crc32(start, p, size), crc32(start, p, n)) << size;
                }
}

TEST(PngStore, WideStoresReorderEveryPixelAndWriteNothingPastTheRow)
{
    // Pixel counts around the loops' steps and their stops before the row's end. The destinations
    // are exactly as long as the row, so that a store past them is caught by the sanitizers.
    std::mt19937 random(13);
    struct Store {
        const char* Name;
        TCpuTier Tier;
        void (*Colour)(const uint8_t*, uint8_t*, uint32_t);
        void (*WithAlpha)(const uint8_t*, uint8_t*, uint8_t*, uint32_t);
    };
    const Store stores[] = { { "sse41", TCpuTier::Sse41, &pngrows::StoreRGB8, &pngrows::StoreRGBA8 },
        { "avx2", TCpuTier::Avx2, &pngrows::StoreRGB8Avx2, &pngrows::StoreRGBA8Avx2 } };
    for (const Store& store : stores) {
        if (!CpuHas(store.Tier))
            continue;
        for (uint32_t count = 1; count < 40; count += count < 20 ? 1 : 7) {
            SCOPED_TRACE(::testing::Message() << store.Name << ", " << count << " pixels");
            Bytes row(4 * size_t { count } + 32);
            for (uint8_t& b : row)
                b = static_cast<uint8_t>(random());
            Bytes expected(3 * size_t { count }), expectedAlpha(count);
            for (size_t x = 0; x < count; ++x)
                for (size_t k = 0; k < 3; ++k)
                    expected[3 * x + k] = row[3 * x + 2 - k];
            auto pixels = std::make_unique<uint8_t[]>(3 * size_t { count });
            auto alpha = std::make_unique<uint8_t[]>(count);
            store.Colour(row.data(), pixels.get(), count);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.get())) << "RGB";
            for (size_t x = 0; x < count; ++x) {
                for (size_t k = 0; k < 3; ++k)
                    expected[3 * x + k] = row[4 * x + 2 - k];
                expectedAlpha[x] = row[4 * x + 3];
            }
            store.WithAlpha(row.data(), pixels.get(), alpha.get(), count);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.get())) << "RGBA";
            EXPECT_TRUE(std::equal(expectedAlpha.begin(), expectedAlpha.end(), alpha.get())) << "RGBA alpha";
        }
    }
}

TEST(PngImageData, PairedPaethRowsGiveTheOneRowOutcomeAlsoOnDamagedData)
{
    // Every row Paeth, so that the vector tiers unfilter nearly all rows in pairs while the scalar
    // tier takes them one by one. The data is cut short at many places (with and without the end
    // chunk, and inside a chunk), damaged by a flipped byte, or ends one row short; each file must
    // give the same failure, text and pixels either way.
    std::mt19937 random(21);
    struct Case {
        Format format;
        uint32_t width;
    };
    // Grey with alpha 12 pixels wide and the 16-bit ones need more than two rows' storage for the
    // row below, so their last rows go one by one; 2-bit grey sets bits into zeroed rows.
    for (const Case c : { Case { { 2, 8 }, 9 }, Case { { 6, 8 }, 1100 }, Case { { 4, 8 }, 13 }, Case { { 4, 8 }, 12 },
             Case { { 3, 8 }, 40 }, Case { { 0, 4 }, 50 }, Case { { 0, 2 }, 30 }, Case { { 4, 16 }, 5 },
             Case { { 0, 16 }, 9 } }) {
        const uint32_t height = 7;
        const uint32_t stride = FilterStrideFor(c.format.ColorType, c.format.Depth);
        const auto rows = RandomImage(c.format, c.width, height, random);
        Bytes raw;
        Bytes previous(rows[0].size(), 0);
        for (const Bytes& row : rows) {
            raw.push_back(4);
            const Bytes filtered = FilterRow(4, row, previous, stride);
            raw.insert(raw.end(), filtered.begin(), filtered.end());
            previous = row;
        }
        const Bytes compressed = Compress(raw);
        const Bytes palette = c.format.ColorType == 3 ? Chunk("PLTE", Bytes(768, 9)) : Bytes {};
        const Bytes header = Header(c.width, height, c.format.Depth, c.format.ColorType);
        std::vector<Bytes> files;
        files.push_back(Join({ Signature(), header, palette, ImageData(compressed, 97), End() }));
        for (size_t cut = 1; cut < compressed.size(); cut += std::max<size_t>(1, compressed.size() / 23)) {
            const Bytes part(compressed.begin(), compressed.begin() + cut);
            files.push_back(Join({ Signature(), header, palette, ImageData(part), End() }));
            Bytes flipped = compressed;
            flipped[cut] ^= 0x5A;
            files.push_back(Join({ Signature(), header, palette, ImageData(flipped), End() }));
            Bytes truncated = Join({ Signature(), header, palette, ImageData(compressed) });
            truncated.resize(truncated.size() - (compressed.size() - cut) - 4);
            files.push_back(truncated);
        }
        files.push_back(Join({ Signature(), Header(c.width, height + 1, c.format.Depth, c.format.ColorType), palette,
            ImageData(compressed), End() }));
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "colour type " << int(c.format.ColorType) << " file " << i);
            const LoadResult pairs = Load(files[i]);
            const LoadResult single = [&] {
                TTierCap cap(TCpuTier::Scalar);
                return Load(files[i]);
            }();
            EXPECT_EQ(pairs.ErrorClass, single.ErrorClass);
            EXPECT_EQ(pairs.Error, single.Error);
            ASSERT_TRUE(pairs.Picture->HasHeader() && single.Picture->HasHeader());
            EXPECT_EQ(StoredPixels(*pairs.Picture), StoredPixels(*single.Picture));
            EXPECT_EQ(StoredAlpha(*pairs.Picture), StoredAlpha(*single.Picture));
        }
    }
}
