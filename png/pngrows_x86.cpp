#include "png/pngrows_x86.h"
#include <algorithm>
#include <cstring>
#include <zlib.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>

namespace pngrows {

namespace {

    inline uint32_t Load32(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }

    inline void Store32(uint8_t* p, uint32_t v)
    {
        std::memcpy(p, &v, 4);
    }

    // One Paeth step on a pixel held as 16-bit lanes: a is the left pixel, b above, c above left,
    // and pa and d, which do not depend on a, are |b - c| and 2c - b. The three sums x + a,
    // x + b and x + c are formed and the right one picked, rather than the predictor picked and
    // then added: the loop is bound by the chain from one pixel's result to the next, and this way
    // no add follows the pick on it. For the same reason |a + b - 2c| is taken as |a - d|, which
    // puts it level with |a - c| on the chain.
    [[gnu::target("sse4.1")]] inline __m128i PaethStep(
        __m128i x, __m128i a, __m128i b, __m128i c, __m128i d, __m128i pa)
    {
        const __m128i low = _mm_set1_epi16(0xFF);
        const __m128i withB = _mm_and_si128(_mm_add_epi16(x, b), low);
        const __m128i withC = _mm_and_si128(_mm_add_epi16(x, c), low);
        const __m128i withA = _mm_and_si128(_mm_add_epi16(x, a), low);
        const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
        const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(a, d));
        // a unless b or c is nearer, and b unless c is nearer: ties go to a, then b. Comparing
        // with pb and pc directly, rather than finding the smallest of the three first, is one
        // step less on the chain.
        const __m128i withBOrC = _mm_blendv_epi8(withB, withC, _mm_cmpgt_epi16(pb, pc));
        return _mm_blendv_epi8(withA, withBOrC, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
    }

    template <size_t N>
    [[gnu::target("sse4.1"), gnu::always_inline]] inline void UnfilterPaeth(
        uint8_t* row, const uint8_t* previous, size_t size)
    {
        __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
        // The loads widen straight from memory: the loop is short of issue slots as much as it is
        // bound by the chain, so every instruction saved counts.
        __m128i x = _mm_cvtepu8_epi16(_mm_loadu_si32(row));
        for (size_t i = 0; i + N <= size; i += N) {
            const __m128i b = _mm_cvtepu8_epi16(_mm_loadu_si32(previous + i));
            const __m128i bc = _mm_sub_epi16(b, c);
            // The compiler would fold a - (2c - b) back into (a + b) - 2c, an add longer on the
            // chain; the empty statement hides what d is.
            __m128i d = _mm_sub_epi16(c, bc);
            asm("" : "+x"(d));
            a = PaethStep(x, a, b, c, d, _mm_abs_epi16(bc));
            // Four bytes are stored; for three-byte pixels the fourth is the next pixel's, which is
            // read before the store overwrites it (and rewritten by the next step).
            x = _mm_cvtepu8_epi16(_mm_loadu_si32(row + i + N));
            Store32(row + i, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, a))));
            c = b;
        }
    }

} // namespace

bool HaveWideRows()
{
    static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return have;
}

// The same loops in the three-operand AVX encoding, which drops the register copies that the
// two-operand SSE forms need on the Paeth step's dependency chain.
[[gnu::target("sse4.1")]] void UnfilterPaeth3Sse(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<3>(row, previous, size);
}

[[gnu::target("sse4.1")]] void UnfilterPaeth4Sse(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<4>(row, previous, size);
}

[[gnu::target("avx")]] void UnfilterPaeth3Avx(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<3>(row, previous, size);
}

[[gnu::target("avx")]] void UnfilterPaeth4Avx(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<4>(row, previous, size);
}

bool HaveAvx()
{
    static const bool have = __builtin_cpu_supports("avx");
    return have;
}

void UnfilterPaeth3(uint8_t* row, const uint8_t* previous, size_t size)
{
    HaveAvx() ? UnfilterPaeth3Avx(row, previous, size) : UnfilterPaeth3Sse(row, previous, size);
}

void UnfilterPaeth4(uint8_t* row, const uint8_t* previous, size_t size)
{
    HaveAvx() ? UnfilterPaeth4Avx(row, previous, size) : UnfilterPaeth4Sse(row, previous, size);
}

// Two-byte pixels (8-bit grey with alpha) take the same loop: the two upper lanes of each step
// belong to the next pixel and are rewritten by it.
[[gnu::target("sse4.1")]] void UnfilterPaeth2Sse(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<2>(row, previous, size);
}

[[gnu::target("avx")]] void UnfilterPaeth2Avx(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterPaeth<2>(row, previous, size);
}

void UnfilterPaeth2(uint8_t* row, const uint8_t* previous, size_t size)
{
    HaveAvx() ? UnfilterPaeth2Avx(row, previous, size) : UnfilterPaeth2Sse(row, previous, size);
}

// Up has no dependency between bytes: sixteen at a time, then the tail one by one, so nothing is
// written past the row.
[[gnu::target("sse4.1")]] void UnfilterUp(uint8_t* row, const uint8_t* previous, size_t size)
{
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < size; ++i)
        row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

// Average on three- and four-byte pixels, one pixel per step, all channels at once. Four bytes are
// loaded and stored as in the Paeth loop.
template <size_t N>
[[gnu::target("sse4.1"), gnu::always_inline]] inline void UnfilterAverageLoop(
    uint8_t* row, const uint8_t* previous, size_t size)
{
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(Load32(row)));
    for (size_t i = 0; i + N <= size; i += N) {
        const __m128i b = _mm_cvtsi32_si128(static_cast<int>(Load32(previous + i)));
        // avg_epu8 rounds up; the filter rounds down.
        const __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(x, average);
        const uint32_t next = Load32(row + i + N);
        Store32(row + i, static_cast<uint32_t>(_mm_cvtsi128_si32(a)));
        x = _mm_cvtsi32_si128(static_cast<int>(next));
    }
}

[[gnu::target("sse4.1")]] void UnfilterAverage3(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterAverageLoop<3>(row, previous, size);
}

[[gnu::target("sse4.1")]] void UnfilterAverage4(uint8_t* row, const uint8_t* previous, size_t size)
{
    UnfilterAverageLoop<4>(row, previous, size);
}

// Sub on four-byte pixels is a running sum: four pixels at a time by two shifted adds, plus the
// last pixel of the block before.
[[gnu::target("sse4.1")]] void UnfilterSub4(uint8_t* row, size_t size)
{
    __m128i carry = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
        carry = _mm_shuffle_epi32(x, 0xFF);
    }
    for (; i + 4 <= size; i += 4) {
        carry = _mm_add_epi8(_mm_cvtsi32_si128(static_cast<int>(Load32(row + i))), carry);
        Store32(row + i, static_cast<uint32_t>(_mm_cvtsi128_si32(carry)));
    }
}

// Sub on three-byte pixels, four pixels (twelve bytes) at a time. Sixteen bytes are stored, so the
// next block is loaded before the store reaches into it.
[[gnu::target("sse4.1")]] void UnfilterSub3(uint8_t* row, size_t size)
{
    const __m128i lastPixel = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
    __m128i carry = _mm_setzero_si128();
    size_t i = 0;
    if (size >= 12) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        for (; i + 12 <= size; i += 12) {
            x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
            x = _mm_add_epi8(x, carry);
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
            carry = _mm_shuffle_epi8(x, lastPixel);
            x = next;
        }
        // The last store reached into the bytes after the blocks: put them back.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
    }
    for (; i + 3 <= size; i += 3) {
        carry = _mm_add_epi8(_mm_cvtsi32_si128(static_cast<int>(Load32(row + i))), carry);
        const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
        std::memcpy(row + i, &v, 3);
    }
}

// Sixteen bytes are stored per four pixels; the last pixels go one by one so that nothing is
// written past the destination row.
[[gnu::target("sse4.1")]] void StoreRGB8(const uint8_t* row, uint8_t* pixels, uint32_t count)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
    uint32_t x = 0;
    for (; x + 6 <= count; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 3 * x),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x)), order));
    for (; x < count; ++x) {
        pixels[3 * x] = row[3 * x + 2];
        pixels[3 * x + 1] = row[3 * x + 1];
        pixels[3 * x + 2] = row[3 * x];
    }
}

[[gnu::target("sse4.1")]] void StoreRGBA8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    uint32_t x = 0;
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 3 * x), _mm_shuffle_epi8(v, order));
        Store32(alpha + x, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(v, alphas))));
    }
    for (; x < count; ++x) {
        pixels[3 * x] = row[4 * x + 2];
        pixels[3 * x + 1] = row[4 * x + 1];
        pixels[3 * x + 2] = row[4 * x];
        alpha[x] = row[4 * x + 3];
    }
}

// Sixteen pixels at a time: the grey bytes are the low halves of the 16-bit lanes, the alpha
// bytes the high halves; both are packed down. Only whole blocks of the destination are written.
[[gnu::target("sse4.1")]] void StoreGreyAlpha8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count)
{
    const __m128i low = _mm_set1_epi16(0xFF);
    uint32_t x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x + 16));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(pixels + x), _mm_packus_epi16(_mm_and_si128(v0, low), _mm_and_si128(v1, low)));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(alpha + x), _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8)));
    }
    for (; x < count; ++x) {
        pixels[x] = row[2 * x];
        alpha[x] = row[2 * x + 1];
    }
}

// The CRC of a block by carry-less multiplication, sixteen bytes per step: each step folds the
// running 128 bits forward onto the next sixteen bytes (the constants are x^160 and x^96 modulo
// the CRC polynomial, bit-reflected and shifted by one), which keeps the remainder. The last
// 128 bits and the bytes after them go to zlib, so the value is zlib's to the bit.
[[gnu::target("pclmul,sse4.1")]] uint32_t Crc32Folded(uint32_t crc, const uint8_t* data, size_t size)
{
    const __m128i fold = _mm_set_epi64x(0x00CCAA009E, 0x01751997D0);
    // The running CRC enters as the first four bytes' complement, as zlib's loop takes it.
    __m128i x = _mm_xor_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    size_t i = 16;
    for (; i + 16 <= size; i += 16) {
        const __m128i low = _mm_clmulepi64_si128(x, fold, 0x00);
        const __m128i high = _mm_clmulepi64_si128(x, fold, 0x11);
        x = _mm_xor_si128(_mm_xor_si128(low, high), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    }
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    // The 128 bits are a message of their own now, taken from a zero register.
    const uint32_t folded = static_cast<uint32_t>(::crc32(0xFFFFFFFFu, rest, 16));
    return static_cast<uint32_t>(::crc32(folded, data + i, static_cast<uInt>(size - i)));
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size)
{
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (!clmul || size < 64)
        return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
    return Crc32Folded(crc, data, size);
}

[[gnu::target("ssse3")]] inline uint64_t LaneSum(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// zlib's Adler-32 thirty-two bytes per step. Over a run of blocks starting from sums (a, b), each
// block adds its byte sum to a, and to b thirty-two times the a it started with plus its bytes
// weighted 32 down to 1: the weighted sums come from multiply-adds, the byte sums from sums of
// absolute differences, and the "a it started with" is kept as a running total of the byte sums
// before each block. Runs are short enough that no 32-bit lane overflows before the sums are
// taken modulo 65521.
[[gnu::target("ssse3")]] uint32_t Adler32Wide(uint32_t adler, const uint8_t* data, size_t size)
{
    constexpr uint32_t Base = 65521;
    constexpr size_t Block = 32;
    constexpr size_t MaxBlocks = 5552 / Block;
    const __m128i weightsHigh = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weightsLow = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    uint64_t a = adler & 0xFFFF;
    uint64_t b = adler >> 16;
    while (size >= Block) {
        const size_t blocks = std::min(size / Block, MaxBlocks);
        size -= blocks * Block;
        __m128i byteSums = zero;
        __m128i sumsBefore = zero;
        __m128i weighted = zero;
        for (size_t n = 0; n < blocks; ++n, data += Block) {
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
            sumsBefore = _mm_add_epi32(sumsBefore, byteSums);
            byteSums = _mm_add_epi32(byteSums, _mm_add_epi32(_mm_sad_epu8(high, zero), _mm_sad_epu8(low, zero)));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(high, weightsHigh), ones));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(low, weightsLow), ones));
        }
        b = (b + Block * blocks * a + Block * LaneSum(sumsBefore) + LaneSum(weighted)) % Base;
        a = (a + LaneSum(byteSums)) % Base;
    }
    for (size_t i = 0; i < size; ++i) {
        a += data[i];
        b += a;
    }
    return static_cast<uint32_t>((b % Base) << 16 | (a % Base));
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (!ssse3 || size < 64)
        return static_cast<uint32_t>(::adler32(adler, data, static_cast<uInt>(size)));
    return Adler32Wide(adler, data, size);
}

} // namespace pngrows

#else

namespace pngrows {

bool HaveWideRows()
{
    return false;
}
void UnfilterPaeth3(uint8_t*, const uint8_t*, size_t) { }
void UnfilterPaeth4(uint8_t*, const uint8_t*, size_t) { }
void UnfilterPaeth2(uint8_t*, const uint8_t*, size_t) { }
void UnfilterUp(uint8_t*, const uint8_t*, size_t) { }
void UnfilterAverage3(uint8_t*, const uint8_t*, size_t) { }
void UnfilterAverage4(uint8_t*, const uint8_t*, size_t) { }
void UnfilterSub4(uint8_t*, size_t) { }
void UnfilterSub3(uint8_t*, size_t) { }
void StoreRGB8(const uint8_t*, uint8_t*, uint32_t) { }
void StoreRGBA8(const uint8_t*, uint8_t*, uint8_t*, uint32_t) { }
void StoreGreyAlpha8(const uint8_t*, uint8_t*, uint8_t*, uint32_t) { }
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size)
{
    return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size)
{
    return static_cast<uint32_t>(::adler32(adler, data, static_cast<uInt>(size)));
}

} // namespace pngrows

#endif
