// Damaged image data: whatever the damage, a picture fails with the failure, or shows the pixels,
// that the plainest reading of the format gives (each row inflated with just its room, zlib's own
// data check), however the reader stages its output, takes its input or checks its data.
#include "tests/png/DamagedFiles.h"
#include "tests/png/LiteralReader.h"
#include "tests/png/PngTestSupport.h"
#include <map>

using namespace pngtest;

namespace {

std::string Describe(const Outcome& outcome)
{
    if (!outcome.ErrorClass.empty())
        return outcome.ErrorClass + ": " + outcome.Error;
    return "loaded, " + std::to_string(outcome.Pixels.size()) + " pixel bytes";
}

} // namespace

TEST(PngDamage, EveryDamagedFileGivesTheOutcomeOfRowByRowReading)
{
    std::map<std::string, int> failures;
    int files = 0;
    ForEachDamagedFile([&](const DamagedFile& damaged) {
        const Outcome expected = OutcomeOf(LoadLiterally(damaged.File));
        const Outcome actual = OutcomeOf(Load(damaged.File));
        const Outcome copied = OutcomeOf(LoadCopying(damaged.File));
        ++files;
        ++failures[expected.ErrorClass.empty() ? "loaded" : expected.ErrorClass];
        EXPECT_TRUE(actual == expected) << damaged.Name << ": the reader gives " << Describe(actual)
                                        << ", row-by-row reading gives " << Describe(expected);
        EXPECT_TRUE(copied == expected) << damaged.Name << ": the reader, its input copied, gives " << Describe(copied)
                                        << ", row-by-row reading gives " << Describe(expected);
    });
    // The table reaches every way the image data can fail, and pictures that still load.
    for (const char* outcome :
        { "loaded", "EPNGZLIBError", "EPNGMissingMultipleIDAT", "EPngInvalidCRC", "EPngUnexpectedEnd" })
        EXPECT_GT(failures[outcome], 0) << outcome;
    EXPECT_GT(files, 2000);
}

TEST(PngDamage, TheFaultsZlibMeetsAfterTheLastRowAndEarlyEndsFailThePicture)
{
    const BasePicture grey = BasePictures()[0];
    struct Case {
        const char* Name;
        Bytes File;
        const char* ErrorClass;
        const char* Text;
    };
    Bytes wrongCheck = grey.Data;
    wrongCheck.back() ^= 1;
    const Bytes intact = Assemble(grey, grey.Data);
    const Case cases[] = {
        { "intact", intact, "", "" },
        // zlib meets the wrong check inside the last row's inflate: the chunk holds all of it.
        { "wrong check", Assemble(grey, wrongCheck), "EPNGZLIBError", "data error (-3)" },
        // The check lies in the next chunk, which the complete rows never enter.
        { "wrong check in a chunk of its own",
            Join({ Signature(), Header(7, 5, 8, 0), ImageData(Bytes(grey.Data.begin(), grey.Data.end() - 4)),
                ImageData(Bytes(wrongCheck.end() - 4, wrongCheck.end())), End() }),
            "", "" },
        // The data ends before the last row, followed by IEND.
        { "taller than the data", Assemble(grey, grey.Data, 0, 6), "EPNGMissingMultipleIDAT", "missing image parts" },
        // The data ends before the last row with garbage after it in the same chunk.
        { "garbage after an early end", Assemble(grey, Join({ grey.Data, Bytes(3, 0) }), 0, 6),
            "EPNGMissingMultipleIDAT", "missing image parts" },
        { "dictionary", Assemble(grey, { 0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00 }), "EPNGMissingMultipleIDAT",
            "missing image parts" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const LoadResult result = Load(c.File);
        EXPECT_EQ(result.ErrorClass, c.ErrorClass);
        EXPECT_NE(result.Error.find(c.Text), std::string::npos) << result.Error;
        EXPECT_TRUE(OutcomeOf(result) == OutcomeOf(LoadLiterally(c.File)));
    }
}

namespace {

// Deflate data written bit by bit: values with their least significant bit first, Huffman codes
// with their most significant bit first, as the format packs them.
class BitWriter {
public:
    void Value(uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i)
            Bit((value >> i) & 1);
    }
    void Code(uint32_t code, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            Bit((code >> i) & 1);
    }
    Bytes Done() const { return m_bytes; }

private:
    void Bit(uint32_t bit)
    {
        if (m_used % 8 == 0)
            m_bytes.push_back(0);
        m_bytes.back() = static_cast<uint8_t>(m_bytes.back() | bit << (m_used % 8));
        ++m_used;
    }
    Bytes m_bytes;
    size_t m_used = 0;
};

// A zlib stream around deflate data that inflates to output.
Bytes ZlibStream(const Bytes& deflate, const Bytes& output)
{
    Bytes stream = { 0x78, 0x01 };
    stream.insert(stream.end(), deflate.begin(), deflate.end());
    const auto adler = static_cast<uint32_t>(adler32(1, output.data(), static_cast<uInt>(output.size())));
    PutBigEndian32(stream, adler);
    return stream;
}

// The fixed Huffman code of a literal/length symbol.
void FixedSymbol(BitWriter& out, uint32_t symbol)
{
    if (symbol < 144)
        out.Code(0x30 + symbol, 8);
    else if (symbol < 256)
        out.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        out.Code(symbol - 256, 7);
    else
        out.Code(0xC0 + symbol - 280, 8);
}

// The last block, with the fixed codes, and the row's first two bytes: filter type 0, then a 7.
BitWriter FixedRowStart()
{
    BitWriter out;
    out.Value(1, 1);
    out.Value(1, 2);
    FixedSymbol(out, 0);
    FixedSymbol(out, 7);
    return out;
}

} // namespace

TEST(PngDamage, CodesZlibRefusesFailEvenWhereTheyInflateToTheRightBytes)
{
    // A grey row of a 0 and then 7s: a filter byte and a literal, then matches at distance 1, or
    // at 24577 once that many bytes are there. Each damaged form has a symbol or a code that zlib
    // refuses but a lenient inflater decodes as the intact one does, so the bytes and their adler32
    // come out right: the picture must fail all the same, as it does row by row.
    const auto row = [](uint32_t width) {
        Bytes raw(size_t { width } + 1, 7);
        raw[0] = 0;
        return raw;
    };
    const auto file = [&](uint32_t width, const Bytes& deflate) {
        return Join({ Signature(), Header(width, 1, 8, 0), ImageData(ZlibStream(deflate, row(width))), End() });
    };
    // 300 pixels: 0, 7, then 258 and 41 bytes at distance 1. lengthSymbol 285 is 258; 286 and 287
    // are no lengths.
    const auto fixedShort = [&](uint32_t lengthSymbol) {
        BitWriter out = FixedRowStart();
        FixedSymbol(out, lengthSymbol);
        out.Code(0, 5);
        FixedSymbol(out, 273); // 35 + 6
        out.Value(6, 3);
        out.Code(0, 5);
        FixedSymbol(out, 256);
        return file(300, out.Done());
    };
    // 30000 pixels: 0, 7, 116 matches of 258 at distance 1, then 71 bytes at distance 24577 by
    // distanceSymbol 29; 30 and 31 are no distances.
    const auto fixedFar = [&](uint32_t distanceSymbol) {
        BitWriter out = FixedRowStart();
        for (int i = 0; i < 116; ++i) {
            FixedSymbol(out, 285);
            out.Code(0, 5);
        }
        FixedSymbol(out, 277); // 67 + 4
        out.Value(4, 4);
        out.Code(distanceSymbol, 5);
        out.Value(0, 13);
        FixedSymbol(out, 256);
        return file(30000, out.Done());
    };
    // The 300 pixels in a dynamic block. Literal/length codes: 0, 7 and 273 of 2 bits, 256 and 285
    // of 3 bits; distance codes: 0 and 1 of 1 bit, or 0 alone. Code lengths go through a precode
    // of 4 bits for 0 to 14 and 5 bits for 15 and 18 (a run of 11 to 138 zeros). litlenCount and
    // distanceCount are the counts the header declares, zeroRun the run that ends the distance
    // lengths, and distanceCode the codeword of distance 1 in the data.
    const auto dynamic = [&](uint32_t litlenCount, uint32_t distanceCount, bool twoDistances, uint32_t zeroRun,
                             uint32_t distanceCode) {
        BitWriter out;
        out.Value(1, 1);
        out.Value(2, 2);
        out.Value(litlenCount - 257, 5);
        out.Value(distanceCount - 1, 5);
        out.Value(19 - 4, 4);
        constexpr uint32_t order[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };
        for (uint32_t symbol : order)
            out.Value(symbol < 15 ? 4 : symbol == 15 || symbol == 18 ? 5 : 0, 3);
        const auto length = [&](uint32_t value) { out.Code(value, 4); };
        for (uint32_t s = 0; s < litlenCount; ++s)
            length(s == 0 || s == 7 || s == 273 ? 2 : s == 256 || s == 285 ? 3 : 0);
        length(1);
        uint32_t written = 1;
        if (twoDistances) {
            length(1);
            ++written;
        }
        if (zeroRun > 0) {
            out.Code(0x1F, 5); // 18
            out.Value(zeroRun - 11, 7);
            written += zeroRun;
        }
        for (; written < distanceCount; ++written)
            length(0);
        // Canonical codewords: 0 -> 00, 7 -> 01, 273 -> 10, 256 -> 110, 285 -> 111.
        out.Code(0, 2);
        out.Code(1, 2);
        out.Code(7, 3);
        out.Code(distanceCode, 1);
        out.Code(2, 2);
        out.Value(6, 3);
        out.Code(distanceCode, 1);
        out.Code(6, 3);
        return file(300, out.Done());
    };
    struct Case {
        const char* Name;
        Bytes File;
        bool Intact;
        // Inflated in one call; an intact one-codeword code is left to zlib.
        bool Whole;
    };
    const Case cases[] = {
        { "fixed, length 258", fixedShort(285), true, true },
        { "fixed, length symbol 286", fixedShort(286), false, false },
        { "fixed, length symbol 287", fixedShort(287), false, false },
        { "fixed, distance 24577", fixedFar(29), true, true },
        { "fixed, distance symbol 30", fixedFar(30), false, false },
        { "fixed, distance symbol 31", fixedFar(31), false, false },
        { "dynamic", dynamic(286, 30, true, 28, 0), true, true },
        { "dynamic, 287 length codes", dynamic(287, 30, true, 28, 0), false, false },
        { "dynamic, 31 distance codes", dynamic(286, 31, true, 29, 0), false, false },
        { "dynamic, a run of zeros past the last length", dynamic(286, 30, true, 29, 0), false, false },
        // zlib takes a one-codeword code as long as only its codeword 0 is met.
        { "dynamic, one distance codeword", dynamic(286, 30, false, 29, 0), true, false },
        { "dynamic, the codeword one distance code lacks", dynamic(286, 30, false, 29, 1), false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const LoadResult result = Load(c.File);
        EXPECT_EQ(result.ErrorClass, c.Intact ? "" : "EPNGZLIBError") << result.Error;
        EXPECT_EQ(InflatedWhole(*result.Picture), c.Whole);
        EXPECT_TRUE(OutcomeOf(result) == OutcomeOf(LoadLiterally(c.File)));
        if (c.Intact && result.Error.empty()) {
            EXPECT_EQ(OutcomeOf(result).Pixels[0], 7);
        }
    }
}
