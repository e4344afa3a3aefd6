#pragma once
// Small PNG files whose image data is damaged in every way a file meets on the road: each bit of
// the zlib data flipped, a wrong data check, the data cut short, garbage after its end, the data
// split into IDAT chunks of many sizes, pictures taller or shorter than their data. Every chunk CRC
// is right, so zlib is the one that meets the damage. Made for the damage table, the regression
// files and the seeds of the differential fuzz target.
#include "tests/png/PngWriter.h"
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace pngtest {

struct DamagedFile {
    std::string Name;
    Bytes File;
};

struct BasePicture {
    std::string Name;
    uint32_t Width = 0, Height = 0;
    uint8_t Depth = 8, ColorType = 0, Interlace = 0;
    Bytes Extra; // chunks between IHDR and IDAT
    Bytes Data; // the zlib stream of the image data
    bool Small = true; // small enough to flip every bit of
};

// Compresses raw rows; with rowBytes, a full flush after every row, so that block boundaries, stored
// empty blocks and the rows' ends meet.
inline Bytes Deflate(const Bytes& raw, int level, size_t rowBytes = 0)
{
    z_stream z {};
    deflateInit(&z, level);
    Bytes out(compressBound(static_cast<uLong>(raw.size())) + 64 + raw.size() / 8);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const size_t step = rowBytes ? rowBytes : raw.size();
    for (size_t at = 0; at < raw.size(); at += step) {
        z.next_in = const_cast<Bytef*>(raw.data() + at);
        z.avail_in = static_cast<uInt>(std::min(step, raw.size() - at));
        deflate(&z, at + step >= raw.size() ? Z_FINISH : Z_FULL_FLUSH);
    }
    if (raw.empty())
        deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

inline Bytes RandomRows(uint32_t rows, size_t rowBytes, uint32_t seed, int spread = 256)
{
    std::mt19937 random(seed);
    Bytes raw;
    for (uint32_t y = 0; y < rows; ++y) {
        raw.push_back(static_cast<uint8_t>(random() % 5));
        for (size_t i = 0; i < rowBytes; ++i)
            raw.push_back(static_cast<uint8_t>(random() % spread));
    }
    return raw;
}

inline std::vector<BasePicture> BasePictures()
{
    std::vector<BasePicture> bases;
    // 8-bit grey, a block per row: the rows end where blocks end.
    bases.push_back({ "grey8-rows", 7, 5, 8, 0, 0, {}, Deflate(RandomRows(5, 7, 1, 16), 9, 8) });
    // RGB in stored blocks: the damage meets the blocks' length fields.
    bases.push_back({ "rgb8-stored", 4, 3, 8, 2, 0, {}, Deflate(RandomRows(3, 12, 2), 0) });
    // 4-bit palette, interlaced, with transparency.
    Bytes palette;
    for (int i = 0; i < 16; ++i)
        palette.insert(palette.end(), { uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7) });
    Bytes alpha = { 0, 128, 255, 40 };
    bases.push_back({ "palette4-adam7", 9, 9, 4, 3, 1, Join({ Chunk("PLTE", palette), Chunk("tRNS", alpha) }),
        Deflate(RandomRows(15, 3, 3, 8), 6) });
    // 16-bit grey with a key, one dynamic block.
    bases.push_back(
        { "grey16-key", 5, 3, 16, 0, 0, Chunk("tRNS", { 0x12, 0x34 }), Deflate(RandomRows(3, 10, 4, 4), 9) });
    // RGBA wide enough to be inflated in place, in two blocks.
    bases.push_back({ "rgba8-wide", 1100, 2, 8, 6, 0, {}, Deflate(RandomRows(2, 4400, 5, 3), 6, 4401), false });
    // Barely compressible RGBA: one chunk holds more than 65535 bytes.
    bases.push_back({ "rgba8-large", 200, 150, 8, 6, 0, {}, Deflate(RandomRows(150, 800, 6), 6), false });
    return bases;
}

inline Bytes Assemble(
    const BasePicture& base, const Bytes& data, size_t piece = 0, uint32_t height = 0, const Bytes& after = {})
{
    return Join(
        { Signature(), Header(base.Width, height ? height : base.Height, base.Depth, base.ColorType, base.Interlace),
            base.Extra, ImageData(data, piece), after, End() });
}

// Files the differential fuzz target found, each a fault in an earlier form of the reader.
inline std::vector<DamagedFile> FuzzFinds()
{
    return {
        // A distance reaching back before the data, met at a row's end with the cut chunk used up.
        { "fuzz-reachback-at-row-end",
            Bytes {
                0x89,
                0x50,
                0x4e,
                0x47,
                0x0d,
                0x0a,
                0x1a,
                0x0a,
                0x00,
                0x00,
                0x00,
                0x0d,
                0x49,
                0x48,
                0x44,
                0x52,
                0x00,
                0x00,
                0x00,
                0x20,
                0x00,
                0x00,
                0x00,
                0x20,
                0x01,
                0x03,
                0x00,
                0x00,
                0x00,
                0x49,
                0xb4,
                0xe8,
                0xb7,
                0x00,
                0x00,
                0x00,
                0x04,
                0x67,
                0x41,
                0x01,
                0x00,
                0x00,
                0x02,
                0x86,
                0xa0,
                0x2e,
                0xa7,
                0x93,
                0xe8,
                0x00,
                0x00,
                0x00,
                0x06,
                0x50,
                0x4c,
                0x54,
                0x45,
                0xee,
                0xff,
                0x22,
                0x22,
                0x66,
                0xff,
                0x6c,
                0x1a,
                0xd2,
                0x26,
                0x00,
                0x00,
                0x00,
                0x15,
                0x49,
                0x44,
                0x41,
                0x54,
                0x08,
                0x99,
                0x63,
                0xe0,
                0x07,
                0x02,
                0x06,
                0x34,
                0xe2,
                0x2b,
                0x03,
                0x4c,
                0x54,
                0x45,
                0xee,
                0xff,
                0x22,
                0x22,
                0x66,
                0xff,
                0x6c,
                0x1a,
                0xd2,
                0xbf,
            } },
        // A match whose copy runs past a row's end as the last IDAT chunk's data is used up.
        { "fuzz-match-over-chunk-end",
            Bytes {
                0x89,
                0x50,
                0x4e,
                0x47,
                0x0d,
                0x0a,
                0x1a,
                0x0a,
                0x00,
                0x00,
                0x00,
                0x0d,
                0x49,
                0x48,
                0x44,
                0x52,
                0x00,
                0x00,
                0x00,
                0x07,
                0x00,
                0x00,
                0x00,
                0x06,
                0x08,
                0x00,
                0x00,
                0x00,
                0x00,
                0x2a,
                0x65,
                0xdb,
                0xaa,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0x78,
                0xda,
                0x62,
                0xe0,
                0xe6,
                0xe1,
                0xe0,
                0x5a,
                0xf9,
                0x93,
                0xf3,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xe7,
                0xe4,
                0x66,
                0x05,
                0x00,
                0x00,
                0x00,
                0x23,
                0x28,
                0x68,
                0xf6,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xff,
                0xff,
                0x62,
                0x61,
                0x60,
                0x60,
                0xe4,
                0xd5,
                0x81,
                0x08,
                0x75,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0x61,
                0xe7,
                0xe5,
                0x01,
                0x00,
                0x00,
                0x00,
                0x37,
                0x5e,
                0x98,
                0x85,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xff,
                0xff,
                0x62,
                0x0a,
                0x1a,
                0x0a,
                0x00,
                0x58,
                0xb5,
                0x30,
                0xbd,
                0x48,
                0x44,
                0x52,
                0x00,
                0x00,
                0x00,
                0x07,
                0x00,
                0x00,
                0x00,
                0x06,
                0x08,
                0x00,
                0x00,
                0x00,
                0x00,
                0x2a,
                0x65,
                0xdb,
                0xaa,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0x78,
                0xda,
                0x62,
                0xe0,
                0xe6,
                0xe1,
                0xe0,
                0x5a,
                0xf9,
                0x93,
                0xf3,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xe7,
                0xe4,
                0x66,
                0x05,
                0x00,
                0x00,
                0x00,
                0x23,
                0x28,
                0x68,
                0xf6,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xff,
                0xff,
                0x62,
                0xe7,
                0x64,
                0x64,
                0x97,
                0xfa,
                0xc5,
                0x0a,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xe7,
                0x63,
                0x60,
                0x03,
                0x00,
                0x16,
                0xff,
                0xbb,
                0x2c,
                0xbc,
                0xb0,
                0x00,
                0x00,
                0x00,
                0x02,
                0x49,
                0x44,
                0x41,
                0x54,
                0x01,
                0x17,
                0xe6,
                0x33,
                0x09,
                0x3c,
                0x00,
                0x00,
                0x00,
                0x00,
                0x49,
                0x45,
                0x4e,
                0x44,
                0xae,
                0x42,
                0x60,
                0x82,
            } },
        // Output zlib still holds at a row's end when the last IDAT chunk's data is used up.
        { "fuzz-literal-over-chunk-end",
            Bytes {
                0x89,
                0x50,
                0x4e,
                0x47,
                0x0d,
                0x0a,
                0x1a,
                0x0a,
                0x00,
                0x00,
                0x00,
                0x0d,
                0x49,
                0x48,
                0x44,
                0x52,
                0x00,
                0x00,
                0x00,
                0x05,
                0x00,
                0x00,
                0x00,
                0x04,
                0x08,
                0x00,
                0x00,
                0x00,
                0x00,
                0x63,
                0x58,
                0xaa,
                0x9c,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0x78,
                0xda,
                0x62,
                0xe0,
                0xe6,
                0xe1,
                0xe0,
                0x5a,
                0xf9,
                0x93,
                0xf3,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xe7,
                0xe4,
                0x66,
                0x05,
                0x00,
                0x00,
                0x00,
                0x23,
                0x28,
                0x68,
                0xf6,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0xff,
                0xff,
                0x62,
                0x61,
                0x60,
                0x60,
                0xe4,
                0xd5,
                0x81,
                0x08,
                0x75,
                0x00,
                0x00,
                0x00,
                0x07,
                0x49,
                0x44,
                0x41,
                0x54,
                0x61,
                0xe7,
                0xe5,
                0x31,
                0x34,
                0x45,
                0x50,
                0x02,
                0x72,
                0xc7,
                0xdc,
                0x76,
                0x61,
                0x6c,
                0x69,
                0x64,
                0x43,
                0x52,
                0x43,
                0xff,
                0xff,
                0x62,
                0xe2,
                0x64,
                0x62,
                0xae,
                0x42,
                0x60,
                0x82,
            } },
    };
}
// Calls visit with each damaged file, named after its base picture and its damage.
inline void ForEachDamagedFile(const std::function<void(const DamagedFile&)>& visit)
{
    for (const BasePicture& base : BasePictures()) {
        const Bytes& data = base.Data;
        const auto name = [&](const std::string& damage) { return base.Name + "-" + damage; };
        visit({ name("intact"), Assemble(base, data) });
        // Each bit of the zlib data flipped (header, blocks and check); larger pictures at a few
        // places in each part.
        std::vector<size_t> bits;
        if (base.Small) {
            for (size_t bit = 0; bit < data.size() * 8; ++bit)
                bits.push_back(bit);
        } else {
            for (size_t bit : { size_t { 0 }, size_t { 9 }, size_t { 17 }, size_t { 19 }, data.size() * 4 + 3,
                     data.size() * 8 - 40, data.size() * 8 - 33, data.size() * 8 - 1 })
                bits.push_back(bit);
        }
        for (size_t bit : bits) {
            Bytes flipped = data;
            flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            visit({ name("flip" + std::to_string(bit)), Assemble(base, flipped) });
        }
        // A wrong data check, byte by byte.
        for (size_t k = 0; k < 4; ++k) {
            Bytes wrong = data;
            wrong[data.size() - 4 + k] ^= 0x5A;
            visit({ name("check" + std::to_string(k)), Assemble(base, wrong) });
        }
        // The zlib data cut short, then IEND; and the file cut short.
        const Bytes whole = Assemble(base, data);
        const size_t cutStep = base.Small ? 1 : data.size() / 23;
        for (size_t n = 0; n < data.size(); n += cutStep)
            visit({ name("cut" + std::to_string(n)), Assemble(base, Bytes(data.begin(), data.begin() + n)) });
        for (size_t n = 40; n < whole.size(); n += base.Small ? 3 : whole.size() / 17)
            visit({ name("filecut" + std::to_string(n)), Bytes(whole.begin(), whole.begin() + n) });
        // Garbage after the end of the zlib data, in the same chunk and in a chunk of its own.
        for (const Bytes& garbage : { Bytes { 0 }, Bytes { 0xFF, 0xFF, 0xFF }, Bytes(100, 0x33), data }) {
            const std::string size = std::to_string(garbage.size());
            visit({ name("tail" + size), Assemble(base, Join({ data, garbage })) });
            visit({ name("tailchunk" + size), Assemble(base, data, 0, 0, Chunk("IDAT", garbage)) });
        }
        // Pictures one row shorter and one row taller than their data.
        if (base.Height > 1)
            visit({ name("shorter"), Assemble(base, data, 0, base.Height - 1) });
        visit({ name("taller"), Assemble(base, data, 0, base.Height + 1) });
        // The data split into IDAT chunks, whole and with the damages above; empty chunks between.
        const std::vector<size_t> pieces
            = base.Small ? std::vector<size_t> { 1, 2, 7 } : std::vector<size_t> { 7, 65535, 65536, 65537 };
        for (size_t piece : pieces) {
            const std::string split = "split" + std::to_string(piece);
            Bytes wrong = data;
            wrong.back() ^= 1;
            visit({ name(split), Assemble(base, data, piece) });
            visit({ name(split + "-check"), Assemble(base, wrong, piece) });
            visit({ name(split + "-cut"), Assemble(base, Bytes(data.begin(), data.end() - 5), piece) });
            visit({ name(split + "-tail"), Assemble(base, Join({ data, Bytes(9, 0xFF) }), piece) });
            visit({ name(split + "-taller"), Assemble(base, data, piece, base.Height + 1) });
            if (base.Height > 1)
                visit({ name(split + "-shorter"), Assemble(base, wrong, piece, base.Height - 1) });
        }
        Bytes withEmpty = Join({ Chunk("IDAT", {}), ImageData(Bytes(data.begin(), data.begin() + 3)), Chunk("IDAT", {}),
            ImageData(Bytes(data.begin() + 3, data.end())), Chunk("IDAT", {}) });
        visit({ name("empty-chunks"),
            Join({ Signature(), Header(base.Width, base.Height, base.Depth, base.ColorType, base.Interlace), base.Extra,
                withEmpty, End() }) });
    }
    // A stream that asks for a preset dictionary, with and without data after the request.
    const BasePicture grey = BasePictures()[0];
    visit({ "dictionary", Assemble(grey, { 0x78, 0xBB, 0, 0, 0, 1 }) });
    visit({ "dictionary-data", Assemble(grey, { 0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00 }) });
    for (const DamagedFile& found : FuzzFinds())
        visit(found);
}

} // namespace pngtest
