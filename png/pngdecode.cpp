// Image data: the compressed bytes are pulled straight from the file across the run of IDAT chunks,
// inflated row by row, unfiltered in place and handed to a store procedure chosen once per picture.
#include "png/pngdecode.h"
#include "platform/PictureBytes.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include "png/pngreduce.h"
#include "png/pngrows_x86.h"
#include "png/pngzlib.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t PassFirstRow[7] = { 0, 0, 4, 0, 2, 0, 1 };
constexpr uint32_t PassFirstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
constexpr uint32_t PassRowStep[7] = { 8, 8, 8, 4, 4, 2, 2 };
constexpr uint32_t PassColumnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };

uint32_t PassWidth(const TChunkIHDR& header, int pass)
{
    if (header.Width <= PassFirstColumn[pass])
        return 0;
    return (header.Width - PassFirstColumn[pass] + PassColumnStep[pass] - 1) / PassColumnStep[pass];
}

// Where the rows lie in the inflated image data: one run of equal rows for a progressive picture,
// one per Adam7 pass that has rows. Filter-type bytes included.
struct TRowRuns {
    struct TRun {
        uint64_t Start = 0;
        uint64_t RowBytes = 0;
        uint64_t Rows = 0;
    };
    std::array<TRun, 7> Runs {};
    int Count = 0;
    uint64_t Total = 0;

    TRowRuns(const TChunkIHDR& header, bool interlaced)
    {
        for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
            const uint32_t width = interlaced ? PassWidth(header, pass) : header.Width;
            const uint32_t firstRow = interlaced ? PassFirstRow[pass] : 0;
            const uint32_t rowStep = interlaced ? PassRowStep[pass] : 1;
            const int32_t rowSize = width > 0 ? FilteredRowSize(header.ColorType, header.BitDepth, width) : 0;
            if (rowSize == 0 || header.Height <= firstRow)
                continue;
            const uint64_t rows = (header.Height - firstRow + rowStep - 1) / rowStep;
            Runs[Count++] = { Total, uint64_t(rowSize) + 1, rows };
            Total += rows * (uint64_t(rowSize) + 1);
        }
    }

    // The end of the row that the byte at offset belongs to (the end of the data past the rows).
    uint64_t RowEndAfter(uint64_t offset) const
    {
        for (int i = 0; i < Count; ++i) {
            const TRun& run = Runs[i];
            if (offset < run.Start + run.RowBytes * run.Rows)
                return run.Start + ((offset - run.Start) / run.RowBytes + 1) * run.RowBytes;
        }
        return Total;
    }

    // True when the first offset bytes are whole rows, at least one.
    bool AtRowEnd(uint64_t offset) const
    {
        if (offset == 0)
            return false;
        for (int i = 0; i < Count; ++i) {
            const TRun& run = Runs[i];
            if (offset >= run.Start && offset <= run.Start + run.RowBytes * run.Rows
                && (offset - run.Start) % run.RowBytes == 0)
                return true;
        }
        return false;
    }
};

// Pulls inflated bytes from the stream. The CRC of each IDAT chunk is computed on the compressed
// bytes as they are read, and input is never taken past the end of the current chunk's data, so
// the CRC field and the next chunk's header are always read here and never handed to zlib.
//
// What a damaged file gives must not depend on how the output is taken: the picture must fail, or
// show, exactly as it does when each row is inflated with just the room it needs. zlib stops where
// it would first need input it has not been given or room it has not been given, and finds the
// faults it passes on the way. So the input is handed over in the same pieces (a chunk's data in
// blocks of at most 65535 bytes, the next block only when zlib has used the last, the next chunk
// only when the rows need its bytes), and zlib is never given room beyond the picture's last row.
// Within those bounds the rows are inflated into a staging block and copied out of it: zlib
// inflates quickly only while it has room for a few hundred bytes of output, so inflating each row
// with just its room would take every row's last few hundred bytes through its slow path; a block
// as large as the input block makes about as few calls as inflating the whole data at once (and
// zlib copies no more than the last 32 KiB of each call into its window). A fault met ahead of the
// rows is raised when the rows reach it, or at the end of the picture, where the row-by-row reading
// would have met it inside the last row's inflate. One fault depends on the room itself: a
// distance reaching back before the data is found only with room to copy to, so one met just at
// the end of a row, with the input used up, waits for the next input as it would row by row. (zlib
// keeps a 32 KiB window whatever window the data declares, so no other fault depends on how much
// output one call of inflate makes.)
//
// A file held in memory is first inflated whole, in one call of libdeflate, into a block of all the
// filtered rows, from which the rows are then pulled. That is taken only when libdeflate accepts
// the data (it is built to refuse all that zlib refuses), every IDAT chunk of the run is whole with
// its CRC right, and the data inflates to exactly the rows: then reading row by row would give the
// same rows and no failure, and it would leave the rest of the run to the chunk stream, which
// passes over later IDAT chunks unread, so the stream may as well stand after the run. Anything
// else (damage, an early end, data past the rows) is read again through zlib, as above, which
// finds the fault where row-by-row reading finds it.
class TImageDataReader {
public:
    // inPlace is the stream when it holds the file in memory: its bytes are then inflated in one
    // call, or given to zlib and to the CRC where they lie, and no input block is needed. wholeRows
    // allows the one-call inflate (there are rows to decode into); its block is charged to budget
    // while it is held, and is not made when it does not fit.
    TImageDataReader(TStream& stream, TBufferStream* inPlace, const TChunkName& type, uint32_t length,
        const TPNGObject& picture, const TRowRuns& rows, bool wholeRows, TMemoryBudget& budget)
        : m_stream(stream)
        , m_inPlace(inPlace)
        , m_picture(picture)
        , m_rows(rows)
        , m_budget(budget)
        , m_chunkLeft(length)
        , m_outputLeft(rows.Total)
        , m_stagingSize(static_cast<uint32_t>(std::clamp<uint64_t>(rows.Total, 4096, InflateBlockSize)))
    {
        if (inPlace && wholeRows && InflateWhole(*inPlace, type, length))
            return;
        m_staging = std::make_unique_for_overwrite<uint8_t[]>(m_stagingSize);
        m_crc = static_cast<uint32_t>(crc32(0, type.data(), 4));
        BeginInflate(stream, m_inflate, inPlace ? 0 : length);
        // The data check is done here, by vector sums over the output, instead of by zlib's
        // byte-at-a-time loop; zlib still reads the header and the trailer.
        inflateValidate(&m_inflate.Stream, 0);
    }

    ~TImageDataReader() { m_budget.Release(m_wholeCharge); }
    TImageDataReader(const TImageDataReader&) = delete;
    TImageDataReader& operator=(const TImageDataReader&) = delete;

    // The image data was inflated in one call.
    bool InflatedWhole() const { return m_whole != nullptr; }

    size_t Pull(uint8_t* destination, size_t count)
    {
        if (m_whole) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_outputLeft));
            std::memcpy(destination, m_whole.get() + (m_rows.Total - m_outputLeft), n);
            m_outputLeft -= n;
            return n;
        }
        size_t done = 0;
        while (done < count) {
            if (m_stagedBegin == m_stagedEnd) {
                m_stagedBegin = 0;
                m_stagedEnd = static_cast<uint32_t>(Inflate(m_staging.get(), m_stagingSize, 1));
                if (m_stagedEnd == 0)
                    break;
            }
            const size_t n = std::min<size_t>(count - done, m_stagedEnd - m_stagedBegin);
            std::memcpy(destination + done, m_staging.get() + m_stagedBegin, n);
            m_stagedBegin += static_cast<uint32_t>(n);
            done += n;
        }
        return done;
    }

    // After the last row: a fault zlib met on its way there fails the picture, then the CRC of the
    // chunk in which the image data ended is tested. The rows can be complete before the chunk's
    // data is; the rest is read through the CRC without being inflated.
    void Finish()
    {
        // Every CRC of the run has been tested, and the stream stands after it.
        if (m_whole)
            return;
        RaisePending();
        // Row by row, the last row's inflate goes on over everything the input block holds past
        // the rows' end, as far as it needs no room: the byte held back goes the same way.
        z_stream& z = m_inflate.Stream;
        if (m_withheld > 0 && z.avail_in == 0) {
            z.avail_in = m_withheld;
            m_withheld = 0;
            z.next_out = m_staging.get();
            z.avail_out = 0;
            int result = inflate(&z, Z_NO_FLUSH);
            if (result == Z_STREAM_END && !m_inflate.Finished && StoredAdler() != m_adler)
                result = Z_DATA_ERROR;
            if (result < 0 && result != Z_BUF_ERROR)
                RaisePNGError<EPNGZLIBError>(&m_picture, std::string(pnglang::ZLIBError) + ZlibResultText(result));
        }
        while (m_chunkLeft > 0) {
            const int32_t got = ReadBlock(std::min(m_chunkLeft, m_inPlace ? InflateBlockSize : m_inflate.InputSize));
            if (got <= 0)
                break;
            m_chunkLeft -= static_cast<uint32_t>(got);
            m_crc = pngrows::Crc32(m_crc, m_block, static_cast<size_t>(got));
        }
        EndInflate(m_inflate);
        TestCrc();
    }

private:
    // The one-call inflate: true, with the rows in m_whole and the stream after the run, when it
    // succeeds; false, with the stream where it was, when it does not.
    bool InflateWhole(TBufferStream& stream, const TChunkName& type, uint32_t length)
    {
        const uint64_t charge = m_rows.Total;
        if (charge == 0 || charge > m_budget.Limit - m_budget.Used)
            return false;
        const int64_t start = stream.Seek(0, TSeekOrigin::Current);
        size_t available = 0;
        const uint8_t* data = stream.ReadInPlace(SIZE_MAX, available);
        stream.Seek(start, TSeekOrigin::Beginning);
        m_budget.Charge(charge);
        m_wholeCharge = charge;
        size_t runEnd = 0;
        try {
            m_whole = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(m_rows.Total));
        } catch (const std::bad_alloc&) {
        }
        if (!m_whole
            || !InflateImageDataOnce(data, available, type.data(), length, m_whole.get(),
                static_cast<size_t>(m_rows.Total), m_budget, runEnd)) {
            m_whole.reset();
            m_budget.Release(m_wholeCharge);
            m_wholeCharge = 0;
            return false;
        }
        stream.Seek(start + static_cast<int64_t>(runEnd), TSeekOrigin::Beginning);
        return true;
    }

    // A fault found ahead of the rows: a zlib result code, or the end of the compressed data while
    // the rows still want bytes.
    static constexpr int DataEndsEarly = 100;

    void RaisePending() const
    {
        if (m_pendingAfterInput)
            return;
        if (m_pending == DataEndsEarly)
            RaisePNGError<EPNGMissingMultipleIDAT>(&m_picture, pnglang::MissingMultipleIDAT);
        if (m_pending < 0)
            RaisePNGError<EPNGZLIBError>(&m_picture, std::string(pnglang::ZLIBError) + ZlibResultText(m_pending));
    }

    // Inflates into out, with room for capacity bytes but never past the picture's last row, and
    // gives how many came. The next IDAT chunk is entered only while fewer than needed bytes have
    // come; a fault met after that many bytes is kept for the next call, which only comes when the
    // rows need more, or for Finish.
    size_t Inflate(uint8_t* out, size_t capacity, size_t needed)
    {
        RaisePending();
        z_stream& z = m_inflate.Stream;
        const auto room = static_cast<size_t>(std::min<uint64_t>(capacity, m_outputLeft));
        size_t produced = 0;
        while (produced < room) {
            const uint64_t offset = m_rows.Total - m_outputLeft + produced;
            // At a row's end, the row-by-row reading would have taken the held-back byte inside
            // that row's inflate, with no room: so does this one, before any room is given.
            bool noRoom = false;
            if (z.avail_in == 0 && m_withheld > 0) {
                z.avail_in = m_withheld;
                m_withheld = 0;
                noRoom = offset > m_blockStart && m_rows.AtRowEnd(offset);
            }
            if (z.avail_in == 0 && m_chunkLeft == 0) {
                if (produced >= needed)
                    break;
                NextChunk();
                continue;
            }
            if (z.avail_in == 0) {
                KeepInputTail();
                const int32_t got = ReadBlock(std::min(m_chunkLeft, InflateBlockSize));
                // The stream is exhausted: what was delivered so far is all there is.
                if (got <= 0)
                    break;
                m_chunkLeft -= static_cast<uint32_t>(got);
                m_crc = pngrows::Crc32(m_crc, m_block, static_cast<size_t>(got));
                // zlib only reads its input.
                z.next_in = const_cast<uint8_t*>(m_block);
                z.avail_in = static_cast<uInt>(got);
                m_inputFilled = static_cast<uint32_t>(got);
                m_blockStart = offset;
                // Row by row, a row that ends just as the chunk's data is used up is followed by the
                // step into the next chunk, even when zlib still holds output for the next row. So
                // the chunk's last byte is held back, and from there on zlib is given no room past
                // the end of the row it is in.
                if (m_chunkLeft == 0 && got > 1) {
                    z.avail_in = static_cast<uInt>(got - 1);
                    m_withheld = 1;
                }
                m_pendingAfterInput = false;
                RaisePending();
            }
            uint64_t callRoom = room - produced;
            if (m_chunkLeft == 0 && m_withheld == 0)
                callRoom = noRoom ? 0 : std::min(callRoom, m_rows.RowEndAfter(offset) - offset);
            z.next_out = out + produced;
            z.avail_out = static_cast<uInt>(callRoom);
            int result = inflate(&z, Z_NO_FLUSH);
            if (result == Z_BUF_ERROR && callRoom == 0)
                result = Z_OK;
            const size_t made = static_cast<size_t>(callRoom - z.avail_out);
            m_adler = pngrows::Adler32(m_adler, out + produced, made);
            produced += made;
            // A data check that does not match fails as zlib's own check would.
            if (result == Z_STREAM_END && !m_inflate.Finished) {
                m_inflate.Finished = true;
                if (StoredAdler() != m_adler)
                    result = Z_DATA_ERROR;
            }
            const bool inputLeft = z.avail_in + m_withheld > 0;
            // The end of the compressed data (or a dictionary that PNG never provides) while the
            // rows still want bytes and input is left: inflate would make no progress again.
            if ((result == Z_STREAM_END || result == Z_NEED_DICT) && z.avail_out > 0 && inputLeft)
                result = DataEndsEarly;
            if (result < 0 || result == DataEndsEarly) {
                m_pending = result;
                m_pendingAfterInput = result == Z_DATA_ERROR && !inputLeft && z.msg
                    && std::strcmp(z.msg, "invalid distance too far back") == 0 && offset + made > m_blockStart
                    && m_rows.AtRowEnd(offset + made);
                if (produced >= needed)
                    break;
                RaisePending();
            }
        }
        m_outputLeft -= produced;
        return produced;
    }

    // The next block of the chunk's data, at most want bytes, in m_block; gives its size (0 at the
    // end of the stream).
    int32_t ReadBlock(uint32_t want)
    {
        if (m_inPlace) {
            size_t got = 0;
            m_block = m_inPlace->ReadInPlace(want, got);
            return static_cast<int32_t>(got);
        }
        if (want > m_inflate.InputSize) {
            m_inflate.Input = std::make_unique_for_overwrite<uint8_t[]>(want);
            m_inflate.InputSize = want;
        }
        m_block = m_inflate.Input.get();
        return ReadUpTo(m_stream, m_inflate.Input.get(), static_cast<int32_t>(want));
    }

    // The last four bytes given to zlib before the current input block: the data check can
    // straddle blocks and chunks.
    void KeepInputTail()
    {
        const uint32_t n = std::min<uint32_t>(m_inputFilled, 4);
        std::memmove(m_inputTail, m_inputTail + n, 4 - n);
        if (n > 0)
            std::memcpy(m_inputTail + 4 - n, m_block + m_inputFilled - n, n);
        m_inputFilled = 0;
    }

    // The check value at the end of the zlib data, which ends where zlib stopped reading.
    uint32_t StoredAdler() const
    {
        const z_stream& z = m_inflate.Stream;
        const auto used = static_cast<uint32_t>(z.next_in - m_block);
        uint8_t stored[8];
        std::memcpy(stored, m_inputTail, 4);
        const uint32_t n = std::min<uint32_t>(used, 4);
        std::memcpy(stored + 4, z.next_in - n, n);
        return Big32(stored + n);
    }

    void TestCrc()
    {
        uint8_t stored[4] {};
        // A CRC cut short by the end of the file counts as a mismatch.
        if (m_chunkLeft != 0 || ReadUpTo(m_stream, stored, 4) != 4 || Big32(stored) != m_crc)
            RaisePNGError<EPngInvalidCRC>(&m_picture, pnglang::InvalidCRC);
    }

    void NextChunk()
    {
        TestCrc();
        uint8_t header[8] {};
        ReadUpTo(m_stream, header, 8);
        if (std::memcmp(header + 4, "IDAT", 4) != 0)
            RaisePNGError<EPNGMissingMultipleIDAT>(&m_picture, pnglang::MissingMultipleIDAT);
        const uint32_t length = Big32(header);
        if (length > 0x7FFFFFFF)
            RaisePNGError<EPngInvalidCRC>(&m_picture, pnglang::InvalidCRC);
        m_crc = static_cast<uint32_t>(crc32(0, header + 4, 4));
        m_chunkLeft = length;
    }

    TStream& m_stream;
    TBufferStream* m_inPlace;
    const TPNGObject& m_picture;
    const TRowRuns m_rows;
    TMemoryBudget& m_budget;
    TInflateState m_inflate;
    // All the filtered rows, when they were inflated in one call, and what they are charged.
    std::unique_ptr<uint8_t[]> m_whole;
    uint64_t m_wholeCharge = 0;
    uint32_t m_crc = 0;
    uint32_t m_chunkLeft = 0;
    // Bytes the rows still want from zlib, over the whole picture.
    uint64_t m_outputLeft = 0;
    uint32_t m_stagingSize;
    std::unique_ptr<uint8_t[]> m_staging;
    uint32_t m_stagedBegin = 0;
    uint32_t m_stagedEnd = 0;
    int m_pending = Z_OK;
    // The pending fault shows only once more input has come (or never, when none comes).
    bool m_pendingAfterInput = false;
    // Where the output stood when the current input block was read: a row that ends after it ended
    // inside an inflate that had this block.
    uint64_t m_blockStart = 0;
    // Bytes of the current input block not yet given to zlib.
    uInt m_withheld = 0;
    uint32_t m_adler = 1;
    // The current input block, and how much of it was filled.
    const uint8_t* m_block = nullptr;
    uint32_t m_inputFilled = 0;
    uint8_t m_inputTail[4] {};
};

// ---- store procedures ----

struct TStoreContext {
    const uint8_t* Gamma = nullptr;
    // The 16-bit grey or RGB key samples as the file holds them (big-endian).
    uint8_t Key[6] {};
    size_t RowBytes = 0;
};

// Stores count samples of a row at columns column, column + step, ...
using TStoreProc = void (*)(const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t column,
    uint32_t step, uint32_t count);

enum class TFormat {
    Bits1,
    Bits4,
    Bits8,
    Palette2,
    Grey2,
    Index16,
    Grey16Keyed,
    RGB8,
    RGB16,
    RGB16Keyed,
    GreyAlpha8,
    GreyAlpha16,
    RGBA8,
    RGBA16
};

template <TFormat F>
void StoreSpaced(const TStoreContext& context, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t column,
    uint32_t step, uint32_t count)
{
    const uint8_t* g = context.Gamma;
    for (uint32_t k = 0, c = column; k < count; ++k, c += step) {
        if constexpr (F == TFormat::Bits1 || F == TFormat::Bits4 || F == TFormat::Palette2 || F == TFormat::Grey2) {
            constexpr uint32_t depth = F == TFormat::Bits1 ? 1 : F == TFormat::Bits4 ? 4 : 2;
            constexpr uint32_t stored = F == TFormat::Bits1 ? 1 : 4;
            uint32_t v = (row[k * depth / 8] >> (8 - depth - k * depth % 8)) & ((1u << depth) - 1);
            // Two-bit grey 0..3 becomes ramp index 0, 5, 10, 15: the grey levels 0, 85, 170, 255.
            if constexpr (F == TFormat::Grey2)
                v *= 5;
            pixels[c * stored / 8] |= static_cast<uint8_t>(v << (8 - stored - c * stored % 8));
        } else if constexpr (F == TFormat::Bits8) {
            pixels[c] = row[k];
        } else if constexpr (F == TFormat::Index16) {
            pixels[c] = row[2 * k];
        } else if constexpr (F == TFormat::Grey16Keyed) {
            pixels[c] = row[2 * k];
            alpha[c] = std::memcmp(row + 2 * k, context.Key, 2) == 0 ? 0 : 255;
        } else if constexpr (F == TFormat::RGB8 || F == TFormat::RGBA8) {
            constexpr uint32_t size = F == TFormat::RGB8 ? 3 : 4;
            const uint8_t* s = row + size * k;
            uint8_t* d = pixels + 3 * c;
            d[0] = g[s[2]];
            d[1] = g[s[1]];
            d[2] = g[s[0]];
            if constexpr (F == TFormat::RGBA8)
                alpha[c] = s[3];
        } else if constexpr (F == TFormat::RGB16 || F == TFormat::RGB16Keyed || F == TFormat::RGBA16) {
            constexpr uint32_t size = F == TFormat::RGBA16 ? 8 : 6;
            const uint8_t* s = row + size * k;
            uint8_t* d = pixels + 3 * c;
            d[0] = g[s[4]];
            d[1] = g[s[2]];
            d[2] = g[s[0]];
            if constexpr (F == TFormat::RGBA16)
                alpha[c] = s[6];
            if constexpr (F == TFormat::RGB16Keyed) {
                const bool key = std::memcmp(s, context.Key, 6) == 0;
                alpha[c] = key ? 0 : 255;
            }
        } else if constexpr (F == TFormat::GreyAlpha8) {
            pixels[c] = row[2 * k];
            alpha[c] = row[2 * k + 1];
        } else if constexpr (F == TFormat::GreyAlpha16) {
            pixels[c] = row[4 * k];
            alpha[c] = row[4 * k + 2];
        }
    }
}

// Indexed rows of 1, 4 and 8 bits have the stored layout already.
void StoreCopy(
    const TStoreContext& context, const uint8_t* row, uint8_t* pixels, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    std::memcpy(pixels, row, context.RowBytes);
}

// Without gamma correction the colour stores only reorder bytes.
void StoreRGB8Plain(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t*, uint32_t, uint32_t, uint32_t count)
{
    for (uint32_t x = 0; x < count; ++x, row += 3, pixels += 3) {
        const uint8_t r = row[0], g = row[1], b = row[2];
        pixels[0] = b;
        pixels[1] = g;
        pixels[2] = r;
    }
}

void StoreRGBA8Plain(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t, uint32_t, uint32_t count)
{
    for (uint32_t x = 0; x < count; ++x, row += 4, pixels += 3) {
        uint32_t v;
        std::memcpy(&v, row, 4);
        pixels[0] = static_cast<uint8_t>(v >> 16);
        pixels[1] = static_cast<uint8_t>(v >> 8);
        pixels[2] = static_cast<uint8_t>(v);
        alpha[x] = static_cast<uint8_t>(v >> 24);
    }
}

void StoreRGB8Wide(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t*, uint32_t, uint32_t, uint32_t count)
{
    pngrows::StoreRGB8(row, pixels, count);
}

void StoreRGB8Avx2(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t*, uint32_t, uint32_t, uint32_t count)
{
    pngrows::StoreRGB8Avx2(row, pixels, count);
}

void StoreRGBA8Avx2(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t, uint32_t, uint32_t count)
{
    pngrows::StoreRGBA8Avx2(row, pixels, alpha, count);
}

void StoreGreyAlpha8Wide(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t, uint32_t, uint32_t count)
{
    pngrows::StoreGreyAlpha8(row, pixels, alpha, count);
}

void StoreRGBA8Wide(
    const TStoreContext&, const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t, uint32_t, uint32_t count)
{
    pngrows::StoreRGBA8(row, pixels, alpha, count);
}

TFormat FormatOf(const TChunkIHDR& header, bool keyed)
{
    switch (header.Color()) {
    case TPngColorType::Grey:
    case TPngColorType::Palette:
        switch (header.BitDepth) {
        case 1:
            return TFormat::Bits1;
        case 2:
            return header.Color() == TPngColorType::Grey ? TFormat::Grey2 : TFormat::Palette2;
        case 4:
            return TFormat::Bits4;
        case 8:
            return TFormat::Bits8;
        default:
            return keyed ? TFormat::Grey16Keyed : TFormat::Index16;
        }
    case TPngColorType::RGB:
        return header.BitDepth == 8 ? TFormat::RGB8 : keyed ? TFormat::RGB16Keyed : TFormat::RGB16;
    case TPngColorType::GreyAlpha:
        return header.BitDepth == 8 ? TFormat::GreyAlpha8 : TFormat::GreyAlpha16;
    default:
        return header.BitDepth == 8 ? TFormat::RGBA8 : TFormat::RGBA16;
    }
}

TStoreProc SpacedStore(TFormat format)
{
    constexpr TStoreProc stores[] = { &StoreSpaced<TFormat::Bits1>, &StoreSpaced<TFormat::Bits4>,
        &StoreSpaced<TFormat::Bits8>, &StoreSpaced<TFormat::Palette2>, &StoreSpaced<TFormat::Grey2>,
        &StoreSpaced<TFormat::Index16>, &StoreSpaced<TFormat::Grey16Keyed>, &StoreSpaced<TFormat::RGB8>,
        &StoreSpaced<TFormat::RGB16>, &StoreSpaced<TFormat::RGB16Keyed>, &StoreSpaced<TFormat::GreyAlpha8>,
        &StoreSpaced<TFormat::GreyAlpha16>, &StoreSpaced<TFormat::RGBA8>, &StoreSpaced<TFormat::RGBA16> };
    return stores[static_cast<int>(format)];
}

// The store for whole rows (progressive pictures): the fast members where the layout allows.
TStoreProc RowStore(TFormat format, bool plainGamma)
{
    const bool wide = CpuHas(pngrows::WideStoreTier);
    const bool wider = CpuHas(TCpuTier::Avx2);
    switch (format) {
    case TFormat::Bits1:
    case TFormat::Bits4:
    case TFormat::Bits8:
        return &StoreCopy;
    case TFormat::RGB8:
        if (!plainGamma)
            return SpacedStore(format);
        return wider ? &StoreRGB8Avx2 : wide ? &StoreRGB8Wide : &StoreRGB8Plain;
    case TFormat::RGBA8:
        if (!plainGamma)
            return SpacedStore(format);
        return wider ? &StoreRGBA8Avx2 : wide ? &StoreRGBA8Wide : &StoreRGBA8Plain;
    case TFormat::GreyAlpha8:
        // The grey levels go through the palette, so gamma does not matter here.
        return wide ? &StoreGreyAlpha8Wide : SpacedStore(format);
    default:
        return SpacedStore(format);
    }
}

void FillGreyRamp(const TPNGObject& picture, TChunkIHDR& header)
{
    if (header.Color() != TPngColorType::Grey && header.Color() != TPngColorType::GreyAlpha)
        return;
    const uint32_t n = 1u << header.DibInfo.Header.biBitCount;
    for (uint32_t k = 0; k < n; ++k) {
        // MulDiv(k, 255, n - 1), rounded to nearest.
        const uint32_t level = (k * 255 + (n - 1) / 2) / (n - 1);
        const uint8_t v = picture.GammaLut[level];
        header.DibInfo.Colors[k] = { v, v, v, 0 };
    }
}

// A row buffer with its filter byte at offset 15, so that the data starts 16-byte aligned, and
// spare bytes after the data for the wide loads of the unfilter.
class TRowBuffer {
public:
    explicit TRowBuffer(size_t rowSize)
        : m_storage(std::make_unique<uint8_t[]>(rowSize + 64))
    {
        const auto address = reinterpret_cast<uintptr_t>(m_storage.get());
        m_row = m_storage.get() + ((16 - address % 16) % 16) + 15;
    }
    uint8_t* Filtered() { return m_row; }
    uint8_t* Data() { return m_row + 1; }

private:
    std::unique_ptr<uint8_t[]> m_storage;
    uint8_t* m_row;
};

} // namespace

// ---- unfiltering ----

int32_t FilteredRowSize(uint8_t colorType, uint8_t bitDepth, uint32_t width)
{
    const uint64_t w = width;
    switch (static_cast<TPngColorType>(colorType)) {
    case TPngColorType::Grey:
    case TPngColorType::Palette:
        return static_cast<int32_t>((w * bitDepth + 7) / 8);
    case TPngColorType::RGB:
        return static_cast<int32_t>(w * bitDepth * 3 / 8);
    case TPngColorType::GreyAlpha:
        return static_cast<int32_t>(w * bitDepth * 2 / 8);
    case TPngColorType::RGBA:
        return static_cast<int32_t>(w * bitDepth * 4 / 8);
    }
    return 0;
}

uint32_t FilterStrideFor(uint8_t colorType, uint8_t bitDepth)
{
    switch (static_cast<TPngColorType>(colorType)) {
    case TPngColorType::Grey:
        return bitDepth == 16 ? 2 : 1;
    case TPngColorType::Palette:
        return 1;
    case TPngColorType::RGB:
        return bitDepth * 3 / 8;
    case TPngColorType::GreyAlpha:
        return bitDepth / 4;
    case TPngColorType::RGBA:
        return bitDepth / 2;
    }
    return 0;
}

namespace {

// The scalar filters, for processors without vector loops and for the strides that have none.
template <size_t S> void UnfilterSubScalar(uint8_t* row, const uint8_t*, size_t size)
{
    for (size_t i = S; i < size; ++i)
        row[i] = static_cast<uint8_t>(row[i] + row[i - S]);
}

template <size_t S> void UnfilterUpScalar(uint8_t* row, const uint8_t* previous, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

template <size_t S> void UnfilterAverageScalar(uint8_t* row, const uint8_t* previous, size_t size)
{
    const size_t s = std::min(S, size);
    for (size_t i = 0; i < s; ++i)
        row[i] = static_cast<uint8_t>(row[i] + (previous[i] >> 1));
    for (size_t i = s; i < size; ++i)
        row[i] = static_cast<uint8_t>(row[i] + ((previous[i] + row[i - S]) >> 1));
}

// Without branches: which of a, b and c is nearest follows the picture's noise, so branches on it
// are mispredicted about as often as not.
inline uint8_t Paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bOrC = pb <= pc ? b : c;
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bOrC);
}

template <size_t S> void UnfilterPaethScalar(uint8_t* row, const uint8_t* previous, size_t size)
{
    const size_t s = std::min(S, size);
    // With no left neighbour the predictor is the byte above.
    for (size_t i = 0; i < s; ++i)
        row[i] = static_cast<uint8_t>(row[i] + previous[i]);
    for (size_t i = s; i < size; ++i)
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - S], previous[i], previous[i - S]));
}

template <size_t S> TRowUnfilter ScalarUnfilter()
{
    TRowUnfilter unfilter;
    unfilter.Loops[1] = &UnfilterSubScalar<S>;
    unfilter.Loops[2] = &UnfilterUpScalar<S>;
    unfilter.Loops[3] = &UnfilterAverageScalar<S>;
    unfilter.Loops[4] = &UnfilterPaethScalar<S>;
    return unfilter;
}

} // namespace

TRowUnfilter ChooseRowUnfilter(uint32_t stride, TCpuTier tier)
{
    // The header allows strides 1, 2, 3, 4, 6 and 8.
    constexpr TRowUnfilter (*scalar[])() = { &ScalarUnfilter<1>, &ScalarUnfilter<2>, &ScalarUnfilter<3>,
        &ScalarUnfilter<4>, &ScalarUnfilter<5>, &ScalarUnfilter<6>, &ScalarUnfilter<7>, &ScalarUnfilter<8> };
    if (stride == 0 || stride > std::size(scalar))
        return {};
    TRowUnfilter unfilter = scalar[stride - 1]();
    const pngrows::TUnfilterLoops wide = pngrows::UnfilterLoops(stride, tier);
    for (const auto& [filter, loop] : { std::pair { 1, wide.Sub }, std::pair { 2, wide.Up },
             std::pair { 3, wide.Average }, std::pair { 4, wide.Paeth } })
        if (loop)
            unfilter.Loops[filter] = loop;
    unfilter.PaethPair = wide.PaethPair;
    return unfilter;
}

void UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t size, uint32_t stride)
{
    ChooseRowUnfilter(stride, CpuTier()).Unfilter(filter, row, previous, size);
}

bool TChunkIDAT::ReadChunk(TStream& stream, const TChunkName& type, uint32_t length)
{
    TPNGObject& picture = m_owner;
    HeaderRef = &picture.HeaderChunk();
    TChunkIHDR& header = *HeaderRef;
    if (header.Paletted)
        FillGreyRamp(picture, header);
    PixelWidth = static_cast<int32_t>(header.Width);
    PixelHeight = static_cast<int32_t>(header.Height);
    RowSize = FilteredRowSize(header.ColorType, header.BitDepth, header.Width);
    FilterStride = FilterStrideFor(header.ColorType, header.BitDepth);

    TStoreContext context;
    context.Gamma = picture.GammaLut.data();
    // A 16-bit grey or RGB key cannot be told from its neighbours once only the high byte is kept,
    // so its pixels are found here, on the full samples, and recorded in an alpha plane.
    const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>();
    const bool reducing = header.Reducing();
    const bool keyed = transparency && header.BitDepth == 16
        && (header.Color() == TPngColorType::Grey || header.Color() == TPngColorType::RGB)
        && (header.Pixels() || reducing);
    if (keyed) {
        if (!reducing && !header.EnsureAlphaPlane())
            throw EOutOfMemory("Out of memory");
        header.KeyedAlpha = true;
        std::memcpy(context.Key, transparency->AlphaValues.data(), sizeof context.Key);
    }
    const TFormat format = FormatOf(header, keyed);
    bool plainGamma = true;
    for (int i = 0; i < 256; ++i)
        plainGamma = plainGamma && picture.GammaLut[i] == i;

    // The work memory: two rows, the staging block, the input block (unless the file is in memory)
    // and zlib's state and window.
    auto* inPlace = dynamic_cast<TBufferStream*>(&stream);
    const uint64_t workBytes
        = 2 * (uint64_t(RowSize) + 64) + InflateBlockSize + (inPlace ? 0 : InflateBlockSize) + 48 * 1024;
    picture.Budget.Charge(workBytes);
    TImageDataReader reader(stream, inPlace, type, length, picture, TRowRuns(header, picture.Interlacing != 0),
        header.Pixels() != nullptr, picture.Budget);
    InflatedWhole = reader.InflatedWhole();
    TRowBuffer rows[2] { TRowBuffer(static_cast<size_t>(RowSize) + 1), TRowBuffer(static_cast<size_t>(RowSize) + 1) };
    std::memset(rows[0].Filtered(), 0, static_cast<size_t>(RowSize) + 1);
    int current = 1;
    uint8_t* alpha = header.AlphaPlane();

    const TRowUnfilter unfilter = ChooseRowUnfilter(FilterStride, CpuTier());
    // A picture kept in part: each row is stored in the layout of one stored row (and its alpha
    // row) and handed on to be reduced.
    std::unique_ptr<TRowReducer> reducer;
    std::vector<uint8_t> reducedRow, reducedAlpha;
    const bool interlaced = picture.Interlacing != 0;
    if (reducing) {
        reducer = std::make_unique<TRowReducer>(picture, header, header.Part(), keyed, interlaced);
        reducedRow.resize(static_cast<size_t>(header.DibRowSize));
        reducedAlpha.resize(header.Width);
    }

    // A header kept in part was charged for reducing rows in its own order; a later header that
    // says otherwise leaves its rows with nothing to be stored in.
    if ((!header.Pixels() && !reducing) || (reducing && interlaced != (header.InterlaceMethod != 0))) {
        // Nothing to decode into.
    } else if (picture.Interlacing == 0) {
        const TStoreProc store = RowStore(format, plainGamma);
        context.RowBytes = static_cast<size_t>(RowSize);
        const size_t size = static_cast<size_t>(RowSize);
        const auto storeRow = [&](uint32_t y, const uint8_t* data) {
            if (reducer) {
                // The stores of two-bit samples set bits into a zeroed row.
                if (format == TFormat::Palette2 || format == TFormat::Grey2)
                    std::fill(reducedRow.begin(), reducedRow.end(), uint8_t { 0 });
                store(context, data, reducedRow.data(), reducedAlpha.data(), 0, 1, header.Width);
                reducer->Take(y, reducedRow.data(), reducedAlpha.data());
                return;
            }
            store(context, data, header.StoredRow(y), alpha ? alpha + size_t { header.Width } * y : nullptr, 0, 1,
                header.Width);
        };
        // A Paeth row waits, still filtered, for the row below it, so that the two are unfiltered
        // together. The row below has no buffer of its own (one holds the waiting row, the other
        // the row above it, which the waiting row still needs), so it is inflated into the
        // picture's storage of the rows from the waiting one down, which nothing has written yet,
        // ending where the waiting row's storage ends. The pulls are the ones the one-row form
        // makes, and whatever a pull gives or raises, every row that form would have stored by
        // then is stored, so damaged data gives the same rows and the same failure.
        const size_t rowStorage = size_t { uint32_t(header.DibRowSize) };
        const size_t spillSize = size + 1 + pngrows::PairReadPastRow;
        const auto spillFor = [&](uint32_t upperRow) { return header.StoredRow(upperRow) + rowStorage - spillSize; };
        // After the two stores only their padding and the rows below can still hold filtered
        // bytes; the stores that set bits into a zeroed row need it all zeroed first.
        const bool storesSetBits = format == TFormat::Palette2 || format == TFormat::Grey2;
        const size_t storedBytes = (size_t { header.Width } * header.DibInfo.Header.biBitCount + 7) / 8;
        const auto zeroAroundStores = [&](uint32_t upperRow) {
            uint8_t* lowerRow = header.StoredRow(upperRow + 1);
            uint8_t* spill = spillFor(upperRow);
            if (spill < lowerRow)
                std::memset(spill, 0, size_t(lowerRow - spill));
            std::memset(lowerRow + storedBytes, 0, rowStorage - storedBytes);
            std::memset(lowerRow + rowStorage + storedBytes, 0, rowStorage - storedBytes);
        };
        bool waiting = false;
        for (uint32_t y = 0; y < header.Height; ++y) {
            // Rows below the part that is kept are not decoded: the rest of the data is read
            // through its chunk's CRC, and later image data chunks are passed over unread.
            if (reducer && reducer->Complete())
                break;
            TRowBuffer& row = rows[current];
            size_t got = 0;
            if (waiting) {
                waiting = false;
                TRowBuffer& upper = rows[1 - current];
                uint8_t* below = spillFor(y - 1);
                try {
                    got = reader.Pull(below, size + 1);
                } catch (...) {
                    std::memset(below, 0, spillSize);
                    unfilter.Unfilter(4, upper.Data(), row.Data(), size);
                    storeRow(y - 1, upper.Data());
                    throw;
                }
                if (got == size + 1 && below[0] == 4) {
                    // The lower row's result goes over the row above the upper one, in row.
                    unfilter.PaethPair(upper.Data(), row.Data(), below + 1, size);
                    if (storesSetBits)
                        std::memset(below, 0, spillSize);
                    storeRow(y - 1, upper.Data());
                    storeRow(y, row.Data());
                    if (!storesSetBits)
                        zeroAroundStores(y - 1);
                    current = 1 - current;
                    continue;
                }
                // Alone after all; then the row goes where the one-row form has it, over the row
                // above the upper one.
                unfilter.Unfilter(4, upper.Data(), row.Data(), size);
                std::memcpy(row.Filtered(), below, got);
                std::memset(below, 0, spillSize);
                storeRow(y - 1, upper.Data());
            } else {
                got = reader.Pull(row.Filtered(), size + 1);
            }
            if (got == 0)
                break;
            // The row below must exist and the spill fit in the storage of the rows not yet stored
            // (a picture kept in part has none).
            if (unfilter.PaethPair && !reducer && got == size + 1 && row.Filtered()[0] == 4 && y + 1 < header.Height
                && (header.Height - y) * rowStorage >= spillSize) {
                waiting = true;
                current = 1 - current;
                continue;
            }
            unfilter.Unfilter(row.Filtered()[0], row.Data(), rows[1 - current].Data(), size);
            storeRow(y, row.Data());
            current = 1 - current;
        }
    } else {
        const TStoreProc store = SpacedStore(format);
        // The stores of two-bit samples set bits into a zeroed row.
        const bool storesSetBits = format == TFormat::Palette2 || format == TFormat::Grey2;
        const bool indicesAsPacked = format == TFormat::Bits1 || format == TFormat::Bits4 || format == TFormat::Bits8;
        const TStoreProc packedStore = indicesAsPacked ? nullptr : RowStore(format, plainGamma);
        // The last pass that has rows: below the part that is kept its rows are not decoded.
        int lastPass = 0;
        for (int pass = 0; pass < 7; ++pass)
            if (PassWidth(header, pass) > 0 && header.Height > PassFirstRow[pass])
                lastPass = pass;
        for (int pass = 0; pass < 7; ++pass) {
            const uint32_t passWidth = PassWidth(header, pass);
            RowSize = passWidth > 0 ? FilteredRowSize(header.ColorType, header.BitDepth, passWidth) : 0;
            std::memset(rows[1 - current].Filtered(), 0, static_cast<size_t>(RowSize) + 1);
            if (RowSize == 0)
                continue;
            for (uint32_t y = PassFirstRow[pass]; y < header.Height; y += PassRowStep[pass]) {
                if (reducer && pass == lastPass && y >= static_cast<uint32_t>(header.Part().Window.Bottom))
                    break;
                TRowBuffer& row = rows[current];
                if (reader.Pull(row.Filtered(), static_cast<size_t>(RowSize) + 1) == 0)
                    break;
                unfilter.Unfilter(
                    row.Filtered()[0], row.Data(), rows[1 - current].Data(), static_cast<size_t>(RowSize));
                current = 1 - current;
                if (!reducer) {
                    store(context, row.Data(), header.StoredRow(y),
                        alpha ? alpha + size_t { header.Width } * y : nullptr, PassFirstColumn[pass],
                        PassColumnStep[pass], passWidth);
                    continue;
                }
                // A pass's row of a picture kept in part: its pixels are stored next to each other,
                // as a row of its own, by the whole rows' store, and handed on to be reduced.
                // Indices of 1, 4 and 8 bits are stored as the file packs them.
                if (!reducer->Keeps(y))
                    continue;
                const uint8_t* packed = row.Data();
                if (!indicesAsPacked) {
                    if (storesSetBits)
                        std::fill(reducedRow.begin(), reducedRow.end(), uint8_t { 0 });
                    packedStore(context, row.Data(), reducedRow.data(), reducedAlpha.data(), 0, 1, passWidth);
                    packed = reducedRow.data();
                }
                reducer->TakeSpaced(
                    y, PassFirstColumn[pass], PassColumnStep[pass], passWidth, packed, reducedAlpha.data(), true);
            }
        }
    }
    reader.Finish();
    if (reducer)
        picture.Reduced = reducer->Finish();
    picture.Budget.Release(workBytes);
    return true;
}
