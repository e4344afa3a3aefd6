// Image data: the compressed bytes are pulled straight from the file across the run of IDAT chunks,
// inflated row by row, unfiltered in place and handed to a store procedure chosen once per picture.
#include "png/pngdecode.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include "png/pngrows_x86.h"
#include "png/pngzlib.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t PassFirstRow[7] = { 0, 0, 4, 0, 2, 0, 1 };
constexpr uint32_t PassFirstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
constexpr uint32_t PassRowStep[7] = { 8, 8, 8, 4, 4, 2, 2 };
constexpr uint32_t PassColumnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };

uint32_t BigEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

uint16_t BigEndian16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Pulls inflated bytes from the stream. The CRC of each IDAT chunk is computed on the compressed
// bytes as they are read, and input is never taken past the end of the current chunk's data, so
// the CRC field and the next chunk's header are always read here and never handed to zlib.
//
// zlib inflates quickly only while it has room for a few hundred bytes of output, so narrow rows
// are inflated into a staging area (half of the 64 KiB block; the compressed input takes the other
// half) and copied out of it. Inflating ahead never changes what a file gives: the next IDAT chunk
// is only entered when the rows need its bytes, and a zlib failure met ahead of the rows is raised
// only when they reach it.
class TImageDataReader {
public:
    static constexpr size_t DirectRowBytes = 4096;

    TImageDataReader(
        TStream& stream, const TChunkName& type, uint32_t length, const TPNGObject& picture, uint64_t rawBytes)
        : m_stream(stream)
        , m_picture(picture)
        , m_chunkLeft(length)
        , m_stagingSize(static_cast<uint32_t>(std::clamp<uint64_t>(rawBytes, 4096, InflateBlockSize / 2 + 1)))
        , m_staging(std::make_unique_for_overwrite<uint8_t[]>(m_stagingSize))
    {
        m_crc = static_cast<uint32_t>(crc32(0, type.data(), 4));
        BeginInflate(stream, m_inflate, std::min<uint32_t>(length, InflateBlockSize / 2));
        // The data check is done here, by vector sums over the output, instead of by zlib's
        // byte-at-a-time loop; zlib still reads the header and the trailer.
        inflateValidate(&m_inflate.Stream, 0);
    }

    size_t Pull(uint8_t* destination, size_t count)
    {
        size_t done = 0;
        while (done < count) {
            if (m_stagedBegin == m_stagedEnd) {
                // A wide row is inflated straight into place: zlib leaves its fast path only for
                // the row's last few hundred bytes, and the copy is saved.
                if (count - done >= DirectRowBytes)
                    return done + Inflate(destination + done, static_cast<uint32_t>(count - done), count - done);
                m_stagedBegin = 0;
                m_stagedEnd = Inflate(m_staging.get(), m_stagingSize, 1);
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

    // Tests the CRC of the chunk in which the image data ended. The rows can be complete before
    // the chunk's data is; the rest is read through the CRC without being inflated.
    void Finish()
    {
        while (m_chunkLeft > 0) {
            const uint32_t want = std::min(m_chunkLeft, m_inflate.InputSize);
            const int32_t got = ReadUpTo(m_stream, m_inflate.Input.get(), static_cast<int32_t>(want));
            if (got <= 0)
                break;
            m_chunkLeft -= static_cast<uint32_t>(got);
            m_crc = pngrows::Crc32(m_crc, m_inflate.Input.get(), static_cast<size_t>(got));
        }
        EndInflate(m_inflate);
        TestCrc();
    }

private:
    // Inflates up to capacity bytes into out and gives how many came. The next IDAT chunk is
    // entered only while fewer than needed bytes have come; a zlib failure after that many bytes
    // is kept for the next call, which only comes when the rows need more.
    size_t Inflate(uint8_t* out, uint32_t capacity, size_t needed)
    {
        if (m_pendingError != Z_OK)
            RaisePNGError<EPNGZLIBError>(&m_picture, std::string(pnglang::ZLIBError) + ZlibResultText(m_pendingError));
        z_stream& z = m_inflate.Stream;
        z.next_out = out;
        z.avail_out = capacity;
        const auto produced = [&] { return size_t { capacity - z.avail_out }; };
        while (z.avail_out > 0 && !m_inflate.Finished) {
            if (z.avail_in == 0 && m_chunkLeft == 0) {
                if (produced() >= needed)
                    break;
                NextChunk();
                continue;
            }
            if (z.avail_in == 0) {
                KeepInputTail();
                const uint32_t want = std::min(m_chunkLeft, m_inflate.InputSize);
                const int32_t got = ReadUpTo(m_stream, m_inflate.Input.get(), static_cast<int32_t>(want));
                // The stream is exhausted: what was delivered so far is all there is.
                if (got <= 0)
                    break;
                m_chunkLeft -= static_cast<uint32_t>(got);
                m_crc = pngrows::Crc32(m_crc, m_inflate.Input.get(), static_cast<size_t>(got));
                z.next_in = m_inflate.Input.get();
                z.avail_in = static_cast<uInt>(got);
                m_inputFilled = static_cast<uint32_t>(got);
            }
            uint8_t* const before = z.next_out;
            int result = inflate(&z, Z_NO_FLUSH);
            m_adler = pngrows::Adler32(m_adler, before, static_cast<size_t>(z.next_out - before));
            // A data check that does not match fails as zlib's own check would.
            if (result == Z_STREAM_END && StoredAdler() != m_adler)
                result = Z_DATA_ERROR;
            if (result < 0) {
                if (produced() >= needed) {
                    m_pendingError = result;
                    break;
                }
                RaisePNGError<EPNGZLIBError>(&m_picture, std::string(pnglang::ZLIBError) + ZlibResultText(result));
            }
            // The end of the compressed data (or a dictionary that PNG never provides): nothing more
            // can come, and calling inflate again would make no progress.
            if (result == Z_STREAM_END || result == Z_NEED_DICT)
                m_inflate.Finished = true;
        }
        return produced();
    }

    // The last four bytes given to zlib before the current input block: the data check can
    // straddle blocks and chunks.
    void KeepInputTail()
    {
        const uint8_t* input = m_inflate.Input.get();
        const uint32_t n = std::min<uint32_t>(m_inputFilled, 4);
        std::memmove(m_inputTail, m_inputTail + n, 4 - n);
        std::memcpy(m_inputTail + 4 - n, input + m_inputFilled - n, n);
        m_inputFilled = 0;
    }

    // The check value at the end of the zlib data, which ends where zlib stopped reading.
    uint32_t StoredAdler() const
    {
        const z_stream& z = m_inflate.Stream;
        const auto used = static_cast<uint32_t>(z.next_in - m_inflate.Input.get());
        uint8_t stored[8];
        std::memcpy(stored, m_inputTail, 4);
        const uint32_t n = std::min<uint32_t>(used, 4);
        std::memcpy(stored + 4, z.next_in - n, n);
        return BigEndian32(stored + n);
    }

    void TestCrc()
    {
        uint8_t stored[4] {};
        // A CRC cut short by the end of the file counts as a mismatch.
        if (m_chunkLeft != 0 || ReadUpTo(m_stream, stored, 4) != 4 || BigEndian32(stored) != m_crc)
            RaisePNGError<EPngInvalidCRC>(&m_picture, pnglang::InvalidCRC);
    }

    void NextChunk()
    {
        TestCrc();
        uint8_t header[8] {};
        ReadUpTo(m_stream, header, 8);
        if (std::memcmp(header + 4, "IDAT", 4) != 0)
            RaisePNGError<EPNGMissingMultipleIDAT>(&m_picture, pnglang::MissingMultipleIDAT);
        const uint32_t length = BigEndian32(header);
        if (length > 0x7FFFFFFF)
            RaisePNGError<EPngInvalidCRC>(&m_picture, pnglang::InvalidCRC);
        m_crc = static_cast<uint32_t>(crc32(0, header + 4, 4));
        m_chunkLeft = length;
    }

    TStream& m_stream;
    const TPNGObject& m_picture;
    TInflateState m_inflate;
    uint32_t m_crc = 0;
    uint32_t m_chunkLeft = 0;
    uint32_t m_stagingSize;
    std::unique_ptr<uint8_t[]> m_staging;
    uint32_t m_stagedBegin = 0;
    uint32_t m_stagedEnd = 0;
    int m_pendingError = Z_OK;
    uint32_t m_adler = 1;
    uint32_t m_inputFilled = 0;
    uint8_t m_inputTail[4] {};
};

// ---- store procedures ----

struct TStoreContext {
    const uint8_t* Gamma = nullptr;
    uint16_t Key[3] {};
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
            alpha[c] = BigEndian16(row + 2 * k) == context.Key[0] ? 0 : 255;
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
                const bool key = BigEndian16(s) == context.Key[0] && BigEndian16(s + 2) == context.Key[1]
                    && BigEndian16(s + 4) == context.Key[2];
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
    switch (header.ColorType) {
    case 0:
    case 3:
        switch (header.BitDepth) {
        case 1:
            return TFormat::Bits1;
        case 2:
            return header.ColorType == 0 ? TFormat::Grey2 : TFormat::Palette2;
        case 4:
            return TFormat::Bits4;
        case 8:
            return TFormat::Bits8;
        default:
            return keyed ? TFormat::Grey16Keyed : TFormat::Index16;
        }
    case 2:
        return header.BitDepth == 8 ? TFormat::RGB8 : keyed ? TFormat::RGB16Keyed : TFormat::RGB16;
    case 4:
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
    switch (format) {
    case TFormat::Bits1:
    case TFormat::Bits4:
    case TFormat::Bits8:
        return &StoreCopy;
    case TFormat::RGB8:
        if (!plainGamma)
            return SpacedStore(format);
        return wide ? &StoreRGB8Wide : &StoreRGB8Plain;
    case TFormat::RGBA8:
        if (!plainGamma)
            return SpacedStore(format);
        return wide ? &StoreRGBA8Wide : &StoreRGBA8Plain;
    case TFormat::GreyAlpha8:
        // The grey levels go through the palette, so gamma does not matter here.
        return wide ? &StoreGreyAlpha8Wide : SpacedStore(format);
    default:
        return SpacedStore(format);
    }
}

void FillGreyRamp(const TPNGObject& picture, TChunkIHDR& header)
{
    if (header.ColorType != 0 && header.ColorType != 4)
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
    switch (colorType) {
    case 0:
    case 3:
        return static_cast<int32_t>((w * bitDepth + 7) / 8);
    case 2:
        return static_cast<int32_t>(w * bitDepth * 3 / 8);
    case 4:
        return static_cast<int32_t>(w * bitDepth * 2 / 8);
    case 6:
        return static_cast<int32_t>(w * bitDepth * 4 / 8);
    }
    return 0;
}

uint32_t FilterStrideFor(uint8_t colorType, uint8_t bitDepth)
{
    switch (colorType) {
    case 0:
        return bitDepth == 16 ? 2 : 1;
    case 3:
        return 1;
    case 2:
        return bitDepth * 3 / 8;
    case 4:
        return bitDepth / 4;
    case 6:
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
    const bool keyed
        = transparency && header.BitDepth == 16 && (header.ColorType == 0 || header.ColorType == 2) && header.Pixels();
    if (keyed) {
        if (!header.EnsureAlphaPlane())
            throw EOutOfMemory("Out of memory");
        header.KeyedAlpha = true;
        for (int i = 0; i < 3; ++i)
            context.Key[i] = transparency->KeySample(i);
    }
    const TFormat format = FormatOf(header, keyed);
    bool plainGamma = true;
    for (int i = 0; i < 256; ++i)
        plainGamma = plainGamma && picture.GammaLut[i] == i;

    // The inflated size of the whole image data (a little more for Adam7 pictures).
    const uint64_t rawBytes = (uint64_t(RowSize) + 1) * header.Height;
    TImageDataReader reader(stream, type, length, picture, rawBytes);
    TRowBuffer rows[2] { TRowBuffer(static_cast<size_t>(RowSize) + 1), TRowBuffer(static_cast<size_t>(RowSize) + 1) };
    std::memset(rows[0].Filtered(), 0, static_cast<size_t>(RowSize) + 1);
    int current = 1;
    uint8_t* alpha = header.AlphaPlane();

    const TRowUnfilter unfilter = ChooseRowUnfilter(FilterStride, CpuTier());

    if (!header.Pixels()) {
        // Nothing to decode into.
    } else if (picture.Interlacing == 0) {
        const TStoreProc store = RowStore(format, plainGamma);
        context.RowBytes = static_cast<size_t>(RowSize);
        const size_t size = static_cast<size_t>(RowSize);
        const auto storeRow = [&](uint32_t y, const uint8_t* data) {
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
            // The row below must exist and the spill fit in the storage of the rows not yet stored.
            if (unfilter.PaethPair && got == size + 1 && row.Filtered()[0] == 4 && y + 1 < header.Height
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
        for (int pass = 0; pass < 7; ++pass) {
            const uint32_t passWidth
                = (header.Width - PassFirstColumn[pass] + PassColumnStep[pass] - 1) / PassColumnStep[pass];
            RowSize = header.Width > PassFirstColumn[pass]
                ? FilteredRowSize(header.ColorType, header.BitDepth, passWidth)
                : 0;
            std::memset(rows[1 - current].Filtered(), 0, static_cast<size_t>(RowSize) + 1);
            if (RowSize == 0)
                continue;
            for (uint32_t y = PassFirstRow[pass]; y < header.Height; y += PassRowStep[pass]) {
                TRowBuffer& row = rows[current];
                if (reader.Pull(row.Filtered(), static_cast<size_t>(RowSize) + 1) == 0)
                    break;
                unfilter.Unfilter(
                    row.Filtered()[0], row.Data(), rows[1 - current].Data(), static_cast<size_t>(RowSize));
                store(context, row.Data(), header.StoredRow(y), alpha ? alpha + size_t { header.Width } * y : nullptr,
                    PassFirstColumn[pass], PassColumnStep[pass], passWidth);
                current = 1 - current;
            }
        }
    }
    reader.Finish();
    return true;
}
