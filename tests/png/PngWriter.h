#pragma once
// Builds PNG files for the tests: chunks with correct (or deliberately wrong) CRCs, image data
// compressed with zlib and split into IDAT chunks of any size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace pngtest {

using Bytes = std::vector<uint8_t>;

inline void PutBigEndian32(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline Bytes Signature()
{
    return { 137, 80, 78, 71, 13, 10, 26, 10 };
}

inline Bytes Chunk(const std::string& type, const Bytes& data, int crcDelta = 0)
{
    Bytes out;
    PutBigEndian32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    if (!data.empty()) // crc32 gives 0 for a null buffer
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    PutBigEndian32(out, static_cast<uint32_t>(crc + crcDelta));
    return out;
}

inline Bytes Header(
    uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, uint8_t interlace = 0, uint8_t compression = 0)
{
    Bytes data;
    PutBigEndian32(data, width);
    PutBigEndian32(data, height);
    data.insert(data.end(), { depth, colorType, compression, 0, interlace });
    return Chunk("IHDR", data);
}

inline Bytes Compress(const Bytes& raw, int level = 6)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level);
    out.resize(size);
    return out;
}

// count zero bytes, compressed as tightly as zlib can, without holding them all in memory.
inline Bytes CompressZeros(size_t count)
{
    z_stream z {};
    deflateInit(&z, 9);
    const Bytes zeros(1 << 16, 0);
    Bytes out;
    uint8_t buffer[1 << 14];
    int flush = Z_NO_FLUSH;
    do {
        const size_t n = std::min(count, zeros.size());
        count -= n;
        flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The compressed data in IDAT chunks of at most pieceSize bytes (0: one chunk).
inline Bytes ImageData(const Bytes& compressed, size_t pieceSize = 0)
{
    Bytes out;
    if (pieceSize == 0)
        pieceSize = compressed.size() ? compressed.size() : 1;
    for (size_t at = 0; at < compressed.size(); at += pieceSize) {
        const size_t n = std::min(pieceSize, compressed.size() - at);
        const Bytes piece(
            compressed.begin() + static_cast<ptrdiff_t>(at), compressed.begin() + static_cast<ptrdiff_t>(at + n));
        const Bytes chunk = Chunk("IDAT", piece);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

inline Bytes End()
{
    return Chunk("IEND", {});
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole file: signature, header, the extra chunks, image data from raw filtered rows, end.
inline Bytes File(const Bytes& header, const Bytes& extra, const Bytes& rawRows, size_t pieceSize = 0)
{
    return Join({ Signature(), header, extra, ImageData(Compress(rawRows), pieceSize), End() });
}

// Raw filtered rows where every row has filter type 0 and the given data.
inline Bytes Unfiltered(const std::vector<Bytes>& rows)
{
    Bytes out;
    for (const Bytes& row : rows) {
        out.push_back(0);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The same rows as Adam7 passes, each pass's row with filter type 0; a pass without pixels has no
// rows. Each pixel's bits (bitsPerPixel of them) are taken from its place in the progressive row.
inline Bytes InterlacedUnfiltered(const std::vector<Bytes>& rows, uint32_t width, uint32_t bitsPerPixel)
{
    constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    const auto height = static_cast<uint32_t>(rows.size());
    Bytes out;
    for (int pass = 0; pass < 7; ++pass) {
        if (width <= firstColumn[pass])
            continue;
        for (uint32_t y = firstRow[pass]; y < height; y += rowStep[pass]) {
            out.push_back(0);
            const size_t start = out.size();
            uint32_t at = 0;
            for (uint32_t x = firstColumn[pass]; x < width; x += columnStep[pass])
                for (uint32_t b = 0; b < bitsPerPixel; ++b, ++at) {
                    const uint32_t from = x * bitsPerPixel + b;
                    if (at % 8 == 0)
                        out.push_back(0);
                    out[start + at / 8]
                        |= static_cast<uint8_t>((rows[y][from / 8] >> (7 - from % 8) & 1) << (7 - at % 8));
                }
        }
    }
    return out;
}

} // namespace pngtest
