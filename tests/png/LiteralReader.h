/*
 * Decoding happens in one ReadChunk call, which sets up the row layout and transparency key, then
 * fills, unfilters and stores one row after another, reading further IDAT chunks from the stream
 * as rows need them. The zlib state, input block, running CRC and count of unread chunk bytes
 * carry over from row to row and chunk to chunk, so the reads must stay in stream order.
 * LoadLiterally swaps the shared chunk class registry around a load, and OutcomeOf reduces the
 * result to values that can be compared.
 */
#pragma once
// The image-data reader written as plainly as the format allows, to judge the real one by: each row
// is inflated with exactly the room it needs, zlib checks its own data, and the compressed bytes go
// to zlib in blocks of at most 65535 bytes of one chunk, the next block only when zlib has used the
// last. No staging, no vector loops. Where inflating row by row alone would never end (zlib reports
// the end of its data, or a dictionary, while a row still wants bytes and input is left), the
// picture has missing image parts; an IDAT chunk without data leads on to the next chunk; the data
// a complete picture leaves in its last chunk is read through that chunk's CRC without being
// inflated.
//
// Outcome and LoadLiterally give what a file gives when this reader stands in for the real one:
// the failure's class and text, or the pixels and alpha plane.
#include "png/pnglang.h"
#include "png/pngzlib.h"
#include "tests/png/PngLoad.h"
#include <cstring>
#include <zlib.h>

namespace pngtest {

class TLiteralIDAT : public TChunkIDAT {
public:
    static const TChunkClassInfo ClassInfo;
    explicit TLiteralIDAT(TPNGObject& owner)
        : TChunkIDAT(owner)
    {
    }
    TChunkClass ClassType() const override { return &ClassInfo; }

    bool ReadChunk(TStream& stream, const TChunkName& type, uint32_t length) override
    {
        TPNGObject& picture = OwnerImage();
        HeaderRef = &picture.HeaderChunk();
        TChunkIHDR& header = *HeaderRef;
        m_header = &header;
        m_gamma = picture.GammaLut.data();
        // Grey pixels are stored as palette indexes, so gamma goes into the palette here and not
        // into the pixels. With 4 bits, n is 16 and entry 5 takes m_gamma[5 * 255 / 15], which is
        // m_gamma[85].
        if (header.Paletted && (header.ColorType == 0 || header.ColorType == 4)) {
            const uint32_t n = 1u << header.DibInfo.Header.biBitCount;
            for (uint32_t k = 0; k < n; ++k) {
                const uint8_t v = m_gamma[k * 255 / (n - 1)];
                header.DibInfo.Colors[k] = { v, v, v, 0 };
            }
        }
        const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>();
        // Storing keeps only the high byte of a 16-bit sample, so a 16-bit key has to be tested
        // during decoding and its result kept in an alpha plane.
        m_keyed = transparency && header.BitDepth == 16 && (header.ColorType == 0 || header.ColorType == 2)
            && header.Pixels();
        if (m_keyed) {
            header.EnsureAlphaPlane();
            header.KeyedAlpha = true;
            std::memcpy(m_key, transparency->AlphaValues.data(), 6);
        }
        m_channels = header.ColorType == 2 ? 3 : header.ColorType == 4 ? 2 : header.ColorType == 6 ? 4 : 1;
        m_bitsPerPixel = m_channels * header.BitDepth;
        // Filters look back one whole pixel, but at least one byte: 16-bit RGB has 48 bits and a
        // stride of 6, 1-bit grey gives 0 and is raised to 1.
        m_stride = std::max(1u, m_bitsPerPixel / 8);
        m_stream = &stream;
        // A chunk's CRC covers its type and data but not its length, so it starts with the type
        // bytes.
        m_crc = UpdateCrc(0xFFFFFFFF, type.data(), 4);
        m_chunkLeft = length;
        inflateInit(&m_z);

        std::vector<uint8_t> rows[2];
        int current = 1;
        const auto decodeRows
            = [&](uint32_t firstRow, uint32_t rowStep, uint32_t firstColumn, uint32_t columnStep, uint32_t width) {
                  // Bits are rounded up to whole bytes: 5 pixels of 4 bits are 20 bits, and (20 +
                  // 7) / 8 gives 3. The buffers get one more byte in front for the filter type.
                  const size_t rowSize = (size_t { width } * m_bitsPerPixel + 7) / 8;
                  // Each interlace pass is filtered as a picture of its own, so its first row must
                  // see a previous row of zeros.
                  rows[0].assign(rowSize + 1, 0);
                  rows[1].assign(rowSize + 1, 0);
                  current = 1;
                  for (uint32_t y = firstRow; y < header.Height; y += rowStep) {
                      std::vector<uint8_t>& row = rows[current];
                      // Only a row without a single byte ends the pass. A partly filled row is
                      // still unfiltered and stored, its tail holding what the buffer had from two
                      // rows earlier, or zeros.
                      if (Pull(row.data(), row.size()) == 0)
                          return;
                      Unfilter(row, rows[1 - current]);
                      Store(row.data() + 1, y, firstColumn, columnStep, width, rowSize, picture.Interlacing == 0);
                      current = 1 - current;
                  }
              };
        try {
            if (!header.Pixels()) {
            } else if (picture.Interlacing == 0) {
                decodeRows(0, 1, 0, 1, header.Width);
            } else {
                constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
                constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
                // A pass starting beyond the right edge has no rows in the data, and its width
                // would wrap below zero. For width 10, pass 1 starts at column 4 with step 8 and
                // has (10 - 4 + 7) / 8 = 1 pixel per row.
                for (int pass = 0; pass < 7; ++pass)
                    if (header.Width > firstColumn[pass])
                        decodeRows(firstRow[pass], rowStep[pass], firstColumn[pass], columnStep[pass],
                            (header.Width - firstColumn[pass] + columnStep[pass] - 1) / columnStep[pass]);
            }
        } catch (...) {
            inflateEnd(&m_z);
            throw;
        }
        inflateEnd(&m_z);
        // Bytes already in m_block were counted when read, so only the unread rest is added here.
        // Without a pixel buffer this loop reads the whole chunk. If the stream ends early,
        // m_chunkLeft stays above 0 and TestCrc raises.
        while (m_chunkLeft > 0) {
            const int32_t got = ReadUpTo(stream, m_block, static_cast<int32_t>(std::min<uint32_t>(m_chunkLeft, 65535)));
            if (got <= 0)
                break;
            m_crc = UpdateCrc(m_crc, m_block, static_cast<size_t>(got));
            m_chunkLeft -= static_cast<uint32_t>(got);
        }
        TestCrc(m_chunkLeft == 0);
        return true;
    }

private:
    // Fills destination across chunk borders and returns count, or less when the stream gives no
    // more bytes inside a chunk. Input that zlib has not used stays in m_block for the next call.
    size_t Pull(uint8_t* destination, size_t count)
    {
        m_z.next_out = destination;
        m_z.avail_out = static_cast<uInt>(count);
        while (m_z.avail_out > 0) {
            // The old chunk's CRC lies before the next chunk's length and type, so it is tested
            // first. At the end of the file the zeroed type fails the comparison and counts as
            // missing image data.
            if (m_chunkLeft == 0 && m_z.avail_in == 0) {
                TestCrc(true);
                uint8_t next[8] {};
                ReadUpTo(*m_stream, next, 8);
                if (std::memcmp(next + 4, "IDAT", 4) != 0)
                    RaisePNGError<EPNGMissingMultipleIDAT>(nullptr, pnglang::MissingMultipleIDAT);
                m_chunkLeft = uint32_t { next[0] } << 24 | next[1] << 16 | next[2] << 8 | next[3];
                if (m_chunkLeft > 0x7FFFFFFF)
                    RaisePNGError<EPngInvalidCRC>(nullptr, pnglang::InvalidCRC);
                m_crc = UpdateCrc(0xFFFFFFFF, next + 4, 4);
            }
            if (m_z.avail_in == 0) {
                const uint32_t want = std::min<uint32_t>(m_chunkLeft, 65535);
                // Going round again tests the empty chunk's CRC and opens the next one; inflate
                // without input would report a buffer error, which is raised below.
                if (want == 0)
                    continue;
                const int32_t got = ReadUpTo(*m_stream, m_block, static_cast<int32_t>(want));
                if (got <= 0)
                    return count - m_z.avail_out;
                m_crc = UpdateCrc(m_crc, m_block, static_cast<size_t>(got));
                m_chunkLeft -= static_cast<uint32_t>(got);
                m_z.next_in = m_block;
                m_z.avail_in = static_cast<uInt>(got);
            }
            const int result = inflate(&m_z, Z_NO_FLUSH);
            if (result < 0)
                RaisePNGError<EPNGZLIBError>(nullptr, std::string(pnglang::ZLIBError) + ZlibResultText(result));
            // Repeating the call would use no input and give no output. If the data ends exactly
            // with the block, avail_in is 0 and the loop first looks for more input.
            if ((result == Z_STREAM_END || result == Z_NEED_DICT) && m_z.avail_out > 0 && m_z.avail_in > 0)
                RaisePNGError<EPNGMissingMultipleIDAT>(nullptr, pnglang::MissingMultipleIDAT);
        }
        return count;
    }

    // Reads the four stored CRC bytes, leaving the stream at the next chunk. With complete false
    // nothing is read and the failure is raised at once.
    void TestCrc(bool complete)
    {
        uint8_t stored[4] {};
        const bool have = complete && ReadUpTo(*m_stream, stored, 4) == 4;
        const uint32_t value = uint32_t { stored[0] } << 24 | stored[1] << 16 | stored[2] << 8 | stored[3];
        if (!have || value != ~m_crc)
            RaisePNGError<EPngInvalidCRC>(nullptr, pnglang::InvalidCRC);
    }

    // Works in place from left to right, since the left neighbour must already be restored. Index
    // 0 is the filter type, so the first m_stride bytes after it have no left neighbour and use 0.
    // Type 0 and types above 4 leave the row unchanged.
    void Unfilter(std::vector<uint8_t>& row, const std::vector<uint8_t>& previous) const
    {
        for (size_t i = 1; i < row.size(); ++i) {
            const int a = i > m_stride ? row[i - m_stride] : 0;
            const int b = previous[i];
            const int c = i > m_stride ? previous[i - m_stride] : 0;
            int predictor = 0;
            switch (row[0]) {
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = (a + b) / 2;
                break;
            case 4: {
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                // Ties go to a, then b, then c. With a = 10, b = 20, c = 12 the distances are 8, 2
                // and 6, so b is taken.
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            }
            row[i] = static_cast<uint8_t>(row[i] + predictor);
        }
    }

    void Store(const uint8_t* row, uint32_t y, uint32_t firstColumn, uint32_t step, uint32_t count, size_t rowSize,
        bool wholeRow) const
    {
        TChunkIHDR& header = *m_header;
        uint8_t* pixels = header.StoredRow(y);
        uint8_t* alpha = header.AlphaPlane() ? header.AlphaPlane() + size_t { header.Width } * y : nullptr;
        const uint32_t depth = header.BitDepth;
        const uint32_t stored = header.DibInfo.Header.biBitCount;
        // Indexed rows of 1, 4 and 8 bits already have the stored layout.
        if (wholeRow && m_channels == 1 && (depth == 1 || depth == 4 || depth == 8)) {
            std::memcpy(pixels, row, rowSize);
            return;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t c = firstColumn + k * step;
            if (depth < 8) {
                // The leftmost pixel sits in the highest bits. At depth 2, pixel 5 is in byte 10 /
                // 8 = 1, shifted down by 8 - 2 - 2 = 4.
                uint32_t v = (row[k * depth / 8] >> (8 - depth - k * depth % 8)) & ((1u << depth) - 1);
                // Spreads the four greys evenly over 16 palette entries: 0, 5, 10 and 15.
                if (depth == 2 && header.ColorType == 0)
                    v *= 5;
                // Pixels sharing a byte may come from different passes, so bits are added with OR;
                // this relies on the pixel buffer starting as zeros.
                pixels[c * stored / 8] |= static_cast<uint8_t>(v << (8 - stored - c * stored % 8));
                continue;
            }
            const uint32_t bytes = depth / 8;
            const uint8_t* s = row + size_t { k } * m_channels * bytes;
            // Samples are big-endian, so the first byte is the high one: 0x1234 is stored as 0x12.
            const auto sample = [&](uint32_t i) { return s[i * bytes]; };
            if (m_channels >= 3) {
                // The file has red first, the bitmap blue first.
                pixels[3 * c] = m_gamma[sample(2)];
                pixels[3 * c + 1] = m_gamma[sample(1)];
                pixels[3 * c + 2] = m_gamma[sample(0)];
            } else {
                pixels[c] = sample(0);
            }
            if (m_channels == 2 || m_channels == 4)
                alpha[c] = sample(m_channels - 1);
            // Compares the raw 16-bit samples, 2 bytes for grey and 6 for RGB, so 0x1235 stays
            // opaque beside a key of 0x1234 although both are stored as 0x12.
            if (m_keyed)
                alpha[c] = std::memcmp(s, m_key, m_channels * 2) == 0 ? 0 : 255;
        }
    }

    TChunkIHDR* m_header = nullptr;
    const uint8_t* m_gamma = nullptr;
    bool m_keyed = false;
    uint8_t m_key[6] {};
    uint32_t m_channels = 1, m_bitsPerPixel = 0, m_stride = 1;
    TStream* m_stream = nullptr;
    z_stream m_z {};
    // m_z.next_in points into this block between calls, so it may be refilled only when avail_in
    // is 0.
    uint8_t m_block[65535];
    uint32_t m_crc = 0;
    // Data bytes of the current chunk not yet read from the stream, without its CRC.
    uint32_t m_chunkLeft = 0;
};

inline const TChunkClassInfo TLiteralIDAT::ClassInfo { "TChunkIDAT", &TChunkIDAT::ClassInfo,
    [](TPNGObject& owner) -> std::unique_ptr<TChunk> { return std::make_unique<TLiteralIDAT>(owner); } };

// What a load gives: the failure, or the picture's pixels and alpha plane.
struct Outcome {
    std::string ErrorClass;
    std::string Error;
    Bytes Pixels;
    Bytes Alpha;
    bool operator==(const Outcome&) const = default;
};

inline Outcome OutcomeOf(const LoadResult& result)
{
    Outcome outcome { result.ErrorClass, result.Error, {}, {} };
    // A failed load keeps both planes empty, so a partly decoded picture never enters the
    // comparison.
    if (!result.Error.empty() || !result.Picture->HasHeader())
        return outcome;
    const TChunkIHDR& header = result.Picture->HeaderChunk();
    // Takes whole stored rows of DibRowSize bytes, so any padding is compared too.
    if (header.Pixels())
        outcome.Pixels.assign(header.Pixels(), header.Pixels() + size_t(header.DibRowSize) * header.Height);
    if (header.AlphaPlane())
        outcome.Alpha.assign(header.AlphaPlane(), header.AlphaPlane() + size_t { header.Width } * header.Height);
    return outcome;
}

// Loads with the literal reader in place of the real one, then puts the real one back.
inline LoadResult LoadLiterally(const Bytes& file)
{
    // The registry is shared, so no other load should run until the standard classes are back.
    // Only those are restored, not others added earlier.
    ReleaseChunkClasses();
    AddChunkClass(&TLiteralIDAT::ClassInfo);
    AddStandardChunkClasses();
    LoadResult result;
    try {
        // Load already turns standard exceptions into a result; the handler restores the registry
        // for anything else thrown.
        result = Load(file);
    } catch (...) {
        ReleaseChunkClasses();
        AddStandardChunkClasses();
        throw;
    }
    ReleaseChunkClasses();
    AddStandardChunkClasses();
    return result;
}

} // namespace pngtest
