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

    // ---- the SSE2 tier: one pixel per step, all channels at once ----

    // Loads take four bytes for three-byte pixels (the row buffers have spare bytes after the
    // data); stores write the pixel's bytes only.
    template <size_t N> [[gnu::target("sse2"), gnu::always_inline]] inline __m128i LoadPixel(const uint8_t* p)
    {
        uint32_t v = 0;
        std::memcpy(&v, p, N == 3 ? 4 : N);
        return _mm_cvtsi32_si128(static_cast<int>(v));
    }

    template <size_t N> [[gnu::target("sse2"), gnu::always_inline]] inline void StorePixel(uint8_t* p, __m128i value)
    {
        const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(value));
        std::memcpy(p, &v, N);
    }

    template <size_t N> [[gnu::target("sse2")]] void UnfilterSubSse2(uint8_t* row, const uint8_t*, size_t size)
    {
        __m128i a = _mm_setzero_si128();
        for (size_t i = 0; i + N <= size; i += N) {
            a = _mm_add_epi8(LoadPixel<N>(row + i), a);
            StorePixel<N>(row + i, a);
        }
    }

    [[gnu::target("sse2"), gnu::always_inline]] inline __m128i Abs16Sse2(__m128i x)
    {
        return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
    }

    [[gnu::target("sse2"), gnu::always_inline]] inline __m128i SelectSse2(__m128i mask, __m128i yes, __m128i no)
    {
        return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    }

    template <size_t N>
    [[gnu::target("sse2")]] void UnfilterPaethSse2(uint8_t* row, const uint8_t* previous, size_t size)
    {
        const __m128i zero = _mm_setzero_si128();
        __m128i a = zero, c = zero;
        for (size_t i = 0; i + N <= size; i += N) {
            const __m128i b = _mm_unpacklo_epi8(LoadPixel<N>(previous + i), zero);
            const __m128i x = _mm_unpacklo_epi8(LoadPixel<N>(row + i), zero);
            const __m128i bc = _mm_sub_epi16(b, c);
            const __m128i ac = _mm_sub_epi16(a, c);
            const __m128i pa = Abs16Sse2(bc);
            const __m128i pb = Abs16Sse2(ac);
            const __m128i pc = Abs16Sse2(_mm_add_epi16(bc, ac));
            const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
            const __m128i nearest
                = SelectSse2(_mm_cmpeq_epi16(pa, smallest), a, SelectSse2(_mm_cmpeq_epi16(pb, smallest), b, c));
            a = _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
            StorePixel<N>(row + i, _mm_packus_epi16(a, a));
            c = b;
        }
    }

    // Up has no dependency between bytes: sixteen at a time, then the tail one by one, so nothing
    // is written past the row.
    [[gnu::target("sse2")]] void UnfilterUp(uint8_t* row, const uint8_t* previous, size_t size)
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

    // Average on three- and four-byte pixels, one pixel per step, all channels at once. Four bytes
    // are loaded and stored; the next pixel's bytes are read before the store reaches them.
    template <size_t N> [[gnu::target("sse2")]] void UnfilterAverage(uint8_t* row, const uint8_t* previous, size_t size)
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

    // Sub on four-byte pixels is a running sum: four pixels at a time by two shifted adds, plus
    // the last pixel of the block before.
    [[gnu::target("sse2")]] void UnfilterSub4(uint8_t* row, const uint8_t*, size_t size)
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

    // ---- the SSE 4.1 and AVX tiers ----

    // Sub on three-byte pixels, four pixels (twelve bytes) at a time. Sixteen bytes are stored, so
    // the next block is loaded before the store reaches into it.
    [[gnu::target("sse4.1")]] void UnfilterSub3(uint8_t* row, const uint8_t*, size_t size)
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

    // One Paeth step on a pixel held as 16-bit lanes: a is the left pixel, b above, c above left,
    // and pa and d, which do not depend on a, are |b - c| and 2c - b. The three sums x + a,
    // x + b and x + c are formed and the right one picked, rather than the predictor picked and
    // then added: the loop is bound by the chain from one pixel's result to the next, and this
    // way no add follows the pick on it. For the same reason |a + b - 2c| is taken as |a - d|,
    // which puts it level with |a - c| on the chain.
    [[gnu::target("sse4.1"), gnu::always_inline]] inline __m128i PaethStep(
        __m128i x, __m128i a, __m128i b, __m128i c, __m128i d, __m128i pa)
    {
        // The lanes' high bytes are zero, so byte adds give the sums modulo 256 and keep them zero.
        const __m128i withB = _mm_add_epi8(x, b);
        const __m128i withC = _mm_add_epi8(x, c);
        const __m128i withA = _mm_add_epi8(x, a);
        const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
        const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(a, d));
        // a unless b or c is nearer, and b unless c is nearer: ties go to a, then b. Comparing
        // with pb and pc directly, rather than finding the smallest of the three first, is one
        // step less on the chain.
        const __m128i withBOrC = _mm_blendv_epi8(withB, withC, _mm_cmpgt_epi16(pb, pc));
        return _mm_blendv_epi8(withA, withBOrC, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
    }

    // d = 2c - b from bc = b - c. The compiler would fold a - (2c - b) back into (a + b) - 2c, an
    // add longer on the chain; the empty statement hides what d is.
    [[gnu::target("sse2"), gnu::always_inline]] inline __m128i TwiceCMinusB(__m128i c, __m128i bc)
    {
        __m128i d = _mm_sub_epi16(c, bc);
        asm("" : "+x"(d));
        return d;
    }

    // A pixel's bytes from a step's packed result: four bytes where the next pixel's are rewritten
    // by the next step anyway, one byte for one-byte pixels, whose next three are still to be read.
    template <size_t N> [[gnu::target("sse2"), gnu::always_inline]] inline void StoreResult(uint8_t* p, uint32_t v)
    {
        if constexpr (N == 1)
            *p = static_cast<uint8_t>(v);
        else
            Store32(p, v);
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
            a = PaethStep(x, a, b, c, TwiceCMinusB(c, bc), _mm_abs_epi16(bc));
            // The next pixel is read before the store can overwrite it.
            x = _mm_cvtepu8_epi16(_mm_loadu_si32(row + i + N));
            StoreResult<N>(row + i, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, a))));
            c = b;
        }
    }

    // The registers of the two-row Paeth loop. The low four lanes hold the upper row's pixel t, the
    // high four the lower row's pixel t - 2. The lower row's a is its own result of the step before
    // (the high half of the last result); its b and c are the upper row's pixels t - 2 and t - 3,
    // the low halves of the results two and three steps back. Two steps of distance, not one, keep
    // the path from the upper row's result through b to the next result off the loop's critical
    // chain: it is longer than one step but shorter than two.
    struct TPaethPair {
        __m128i Last; // the result of the step before
        __m128i Older; // the result two steps before
        __m128i C; // b of the step before
    };

    // A step's filtered pixels, read before the step before stores its results, because the
    // four-byte stores reach into the next pixel of the upper row: x holds the upper row's pixel t
    // and the lower row's pixel t - 2, above the pixel t of the row above the upper one.
    struct TPairInput {
        __m128i X;
        __m128i Above;
    };

    [[gnu::target("sse4.1"), gnu::always_inline]] inline TPairInput LoadPair(
        const uint8_t* top, const uint8_t* below, const uint8_t* above)
    {
        const __m128i x = _mm_insert_epi32(_mm_loadu_si32(top), static_cast<int>(Load32(below)), 1);
        return { _mm_cvtepu8_epi16(x), _mm_cvtepu8_epi16(_mm_loadu_si32(above)) };
    }

    // One step; gives the two results as bytes, the upper row's in bytes 0..3, the lower's in 4..7.
    [[gnu::target("sse4.1"), gnu::always_inline]] inline __m128i PaethPairStep(TPaethPair& s, TPairInput in)
    {
        const __m128i b = _mm_unpacklo_epi64(in.Above, s.Older);
        const __m128i bc = _mm_sub_epi16(b, s.C);
        const __m128i result = PaethStep(in.X, s.Last, b, s.C, TwiceCMinusB(s.C, bc), _mm_abs_epi16(bc));
        s.Older = s.Last;
        s.Last = result;
        s.C = b;
        return _mm_packus_epi16(result, result);
    }

    template <size_t N>
    [[gnu::target("sse4.1"), gnu::always_inline]] inline void StorePair(
        uint8_t* top, uint8_t* belowResult, __m128i packed)
    {
        StoreResult<N>(top, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        StoreResult<N>(belowResult, static_cast<uint32_t>(_mm_extract_epi32(packed, 1)));
    }

    template <size_t N>
    [[gnu::target("sse4.1"), gnu::always_inline]] inline void UnfilterPaethPair(
        uint8_t* row, uint8_t* above, const uint8_t* below, size_t size)
    {
        const size_t pixels = size / N;
        if (pixels < 3) {
            UnfilterPaeth<N>(row, above, size);
            std::memcpy(above, below, size);
            UnfilterPaeth<N>(above, row, size);
            return;
        }
        // The lower row starts two steps late; until then its lanes work on zeros and stay zero,
        // which is what its first pixel's missing left and upper-left neighbours are.
        const uint8_t zeros[4] {};
        TPaethPair s { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128() };
        __m128i packed = PaethPairStep(s, LoadPair(row, zeros, above));
        TPairInput in = LoadPair(row + N, zeros, above + N);
        StoreResult<N>(row, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        packed = PaethPairStep(s, in);
        in = LoadPair(row + 2 * N, below, above + 2 * N);
        StoreResult<N>(row + N, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        packed = PaethPairStep(s, in);
#pragma GCC unroll 3
        for (size_t t = 3; t < pixels; ++t) {
            in = LoadPair(row + t * N, below + (t - 2) * N, above + t * N);
            // The lower row's pixel t - 3 goes where the row above had it: the upper row is past it.
            StorePair<N>(row + (t - 1) * N, above + (t - 3) * N, packed);
            packed = PaethPairStep(s, in);
        }
        // The upper row is done; the lower row's last two pixels remain.
        StorePair<N>(row + (pixels - 1) * N, above + (pixels - 3) * N, packed);
        packed = PaethPairStep(s, LoadPair(zeros, below + (pixels - 2) * N, zeros));
        StoreResult<N>(above + (pixels - 2) * N, static_cast<uint32_t>(_mm_extract_epi32(packed, 1)));
        packed = PaethPairStep(s, LoadPair(zeros, below + (pixels - 1) * N, zeros));
        StoreResult<N>(above + (pixels - 1) * N, static_cast<uint32_t>(_mm_extract_epi32(packed, 1)));
    }

    // The two-row loop for processors without SSE 4.1: the same steps, with the widening, the
    // absolute values and the picks built from SSE2 operations.
    [[gnu::target("sse2"), gnu::always_inline]] inline TPairInput LoadPairSse2(
        const uint8_t* top, const uint8_t* below, const uint8_t* above)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i x = _mm_unpacklo_epi32(
            _mm_cvtsi32_si128(static_cast<int>(Load32(top))), _mm_cvtsi32_si128(static_cast<int>(Load32(below))));
        return { _mm_unpacklo_epi8(x, zero),
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(Load32(above))), zero) };
    }

    [[gnu::target("sse2"), gnu::always_inline]] inline __m128i PaethPairStepSse2(TPaethPair& s, TPairInput in)
    {
        const __m128i b = _mm_unpacklo_epi64(in.Above, s.Older);
        const __m128i bc = _mm_sub_epi16(b, s.C);
        const __m128i d = TwiceCMinusB(s.C, bc);
        const __m128i a = s.Last;
        const __m128i pa = Abs16Sse2(bc);
        const __m128i pb = Abs16Sse2(_mm_sub_epi16(a, s.C));
        const __m128i pc = Abs16Sse2(_mm_sub_epi16(a, d));
        const __m128i withBOrC = SelectSse2(_mm_cmpgt_epi16(pb, pc), _mm_add_epi8(in.X, s.C), _mm_add_epi8(in.X, b));
        const __m128i result = SelectSse2(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), withBOrC, _mm_add_epi8(in.X, a));
        s.Older = s.Last;
        s.Last = result;
        s.C = b;
        return _mm_packus_epi16(result, result);
    }

    template <size_t N>
    [[gnu::target("sse2"), gnu::always_inline]] inline void StorePairSse2(
        uint8_t* top, uint8_t* belowResult, __m128i packed)
    {
        StoreResult<N>(top, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        StoreResult<N>(belowResult, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4))));
    }

    template <size_t N>
    [[gnu::target("sse2")]] void UnfilterPaethPairSse2(uint8_t* row, uint8_t* above, const uint8_t* below, size_t size)
    {
        const size_t pixels = size / N;
        if (pixels < 3) {
            UnfilterPaethSse2<N>(row, above, size);
            std::memcpy(above, below, size);
            UnfilterPaethSse2<N>(above, row, size);
            return;
        }
        const uint8_t zeros[4] {};
        TPaethPair s { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128() };
        __m128i packed = PaethPairStepSse2(s, LoadPairSse2(row, zeros, above));
        TPairInput in = LoadPairSse2(row + N, zeros, above + N);
        StoreResult<N>(row, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        packed = PaethPairStepSse2(s, in);
        in = LoadPairSse2(row + 2 * N, below, above + 2 * N);
        StoreResult<N>(row + N, static_cast<uint32_t>(_mm_cvtsi128_si32(packed)));
        packed = PaethPairStepSse2(s, in);
        for (size_t t = 3; t < pixels; ++t) {
            in = LoadPairSse2(row + t * N, below + (t - 2) * N, above + t * N);
            StorePairSse2<N>(row + (t - 1) * N, above + (t - 3) * N, packed);
            packed = PaethPairStepSse2(s, in);
        }
        StorePairSse2<N>(row + (pixels - 1) * N, above + (pixels - 3) * N, packed);
        packed = PaethPairStepSse2(s, LoadPairSse2(zeros, below + (pixels - 2) * N, zeros));
        StoreResult<N>(above + (pixels - 2) * N, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4))));
        packed = PaethPairStepSse2(s, LoadPairSse2(zeros, below + (pixels - 1) * N, zeros));
        StoreResult<N>(above + (pixels - 1) * N, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4))));
    }

    // The Paeth loops in two encodings: SSE 4.1, and the three-operand AVX form, which drops the
    // register copies that the two-operand forms need on the Paeth step's dependency chain.
    template <size_t N> [[gnu::target("sse4.1")]] void UnfilterPaethSse41(uint8_t* row, const uint8_t* p, size_t n)
    {
        UnfilterPaeth<N>(row, p, n);
    }

    template <size_t N> [[gnu::target("avx")]] void UnfilterPaethAvx(uint8_t* row, const uint8_t* p, size_t n)
    {
        UnfilterPaeth<N>(row, p, n);
    }

    template <size_t N>
    [[gnu::target("sse4.1")]] void UnfilterPaethPairSse41(uint8_t* row, uint8_t* above, const uint8_t* below, size_t n)
    {
        UnfilterPaethPair<N>(row, above, below, n);
    }

    template <size_t N>
    [[gnu::target("avx")]] void UnfilterPaethPairAvx(uint8_t* row, uint8_t* above, const uint8_t* below, size_t n)
    {
        UnfilterPaethPair<N>(row, above, below, n);
    }

    template <size_t N> TUnfilterLoops PixelLoops(TCpuTier tier)
    {
        TUnfilterLoops loops;
        loops.Up = &UnfilterUp;
        if constexpr (N == 3 || N == 4)
            loops.Average = &UnfilterAverage<N>;
        if (tier < TCpuTier::Sse41) {
            if constexpr (N == 3)
                loops.Sub = &UnfilterSubSse2<3>;
            loops.Paeth = &UnfilterPaethSse2<N>;
            loops.PaethPair = &UnfilterPaethPairSse2<N>;
        } else {
            loops.Paeth = tier >= TCpuTier::Avx ? &UnfilterPaethAvx<N> : &UnfilterPaethSse41<N>;
            loops.PaethPair = tier >= TCpuTier::Avx ? &UnfilterPaethPairAvx<N> : &UnfilterPaethPairSse41<N>;
            if constexpr (N == 3)
                loops.Sub = &UnfilterSub3;
        }
        if constexpr (N == 4)
            loops.Sub = &UnfilterSub4;
        return loops;
    }

} // namespace

TUnfilterLoops UnfilterLoops(uint32_t stride, TCpuTier tier)
{
    if (tier < TCpuTier::Sse2)
        return {};
    switch (stride) {
    case 1:
        return PixelLoops<1>(tier);
    case 2:
        return PixelLoops<2>(tier);
    case 3:
        return PixelLoops<3>(tier);
    case 4:
        return PixelLoops<4>(tier);
    default:
        TUnfilterLoops loops;
        loops.Up = &UnfilterUp;
        return loops;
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

namespace {

    // Eight pixels per step, four in each half of the 256-bit register: twelve bytes are stored
    // from each half, sixteen at a time, the second store over the first one's last four and the
    // next step's over the second's. The steps go two by two, by pointers, which keeps the loop's
    // own instructions few beside the five of a step.
    [[gnu::target("avx2"), gnu::always_inline]] inline void StepRGB8(const uint8_t* row, uint8_t* pixels)
    {
        const __m256i order = _mm256_setr_epi8(
            2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
        const __m256i v
            = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + 12), reinterpret_cast<const __m128i*>(row));
        _mm256_storeu2_m128i(
            reinterpret_cast<__m128i*>(pixels + 12), reinterpret_cast<__m128i*>(pixels), _mm256_shuffle_epi8(v, order));
    }

    // The colour bytes of each half go to its first twelve bytes and the alpha bytes to its last
    // four, stored as in StepRGB8; the two halves' alpha bytes are then joined into eight.
    [[gnu::target("avx2"), gnu::always_inline]] inline void StepRGBA8(
        const uint8_t* row, uint8_t* pixels, uint8_t* alpha)
    {
        const __m256i order = _mm256_setr_epi8(
            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 3, 7, 11, 15, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 3, 7, 11, 15);
        const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), order);
        const __m128i low = _mm256_castsi256_si128(v);
        const __m128i high = _mm256_extracti128_si256(v, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + 12), high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(alpha), _mm_srli_si128(_mm_unpackhi_epi32(low, high), 8));
    }

    // The eight-pixel steps that write nothing past a row of count pixels: the last one's store
    // reaches four bytes past its pixels, so they stop ten pixels before the row's end.
    inline uint32_t WideSteps(uint32_t count)
    {
        return count >= 10 ? (count - 10) / 8 + 1 : 0;
    }

} // namespace

// The SSE 4.1 loop takes the pixels after the steps.
[[gnu::target("avx2")]] void StoreRGB8Avx2(const uint8_t* row, uint8_t* pixels, uint32_t count)
{
    uint32_t steps = WideSteps(count);
    for (; steps >= 2; steps -= 2, row += 48, pixels += 48) {
        StepRGB8(row, pixels);
        StepRGB8(row + 24, pixels + 24);
    }
    if (steps > 0) {
        StepRGB8(row, pixels);
        row += 24;
        pixels += 24;
    }
    const uint32_t done = WideSteps(count) * 8;
    // The upper halves cleared before the SSE code after it (and the host's) runs.
    _mm256_zeroupper();
    StoreRGB8(row, pixels, count - done);
}

[[gnu::target("avx2")]] void StoreRGBA8Avx2(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count)
{
    uint32_t steps = WideSteps(count);
    for (; steps >= 2; steps -= 2, row += 64, pixels += 48, alpha += 16) {
        StepRGBA8(row, pixels, alpha);
        StepRGBA8(row + 32, pixels + 24, alpha + 8);
    }
    if (steps > 0) {
        StepRGBA8(row, pixels, alpha);
        row += 32;
        pixels += 24;
        alpha += 8;
    }
    const uint32_t done = WideSteps(count) * 8;
    _mm256_zeroupper();
    StoreRGBA8(row, pixels, alpha, count - done);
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

namespace {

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

    [[gnu::target("avx2")]] inline uint64_t LaneSum256(__m256i v)
    {
        return LaneSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }

    // The same sums sixty-four bytes per step in the 256-bit registers; the last bytes go to the
    // loop above. The weights would overflow the multiply-add's 16-bit sums if the two halves of a
    // step were added before widening, so each half is widened on its own.
    [[gnu::target("avx2")]] uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, size_t size)
    {
        constexpr uint32_t Base = 65521;
        constexpr size_t Block = 64;
        constexpr size_t MaxBlocks = 5552 / Block;
        const __m256i weightsHigh = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
            47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
        const __m256i weightsLow = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
            15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
        const __m256i ones = _mm256_set1_epi16(1);
        const __m256i zero = _mm256_setzero_si256();
        uint64_t a = adler & 0xFFFF;
        uint64_t b = adler >> 16;
        while (size >= Block) {
            const size_t blocks = std::min(size / Block, MaxBlocks);
            size -= blocks * Block;
            __m256i byteSums = zero;
            __m256i sumsBefore = zero;
            __m256i weighted = zero;
            for (size_t n = 0; n < blocks; ++n, data += Block) {
                const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
                const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
                sumsBefore = _mm256_add_epi32(sumsBefore, byteSums);
                byteSums = _mm256_add_epi32(
                    byteSums, _mm256_add_epi32(_mm256_sad_epu8(high, zero), _mm256_sad_epu8(low, zero)));
                weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(high, weightsHigh), ones));
                weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(low, weightsLow), ones));
            }
            b = (b + Block * blocks * a + Block * LaneSum256(sumsBefore) + LaneSum256(weighted)) % Base;
            a = (a + LaneSum256(byteSums)) % Base;
        }
        _mm256_zeroupper();
        return Adler32Wide(static_cast<uint32_t>(b << 16 | a), data, size);
    }

} // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size)
{
    if (size < 64 || !CpuHas(TCpuTier::Sse41) || !__builtin_cpu_supports("pclmul"))
        return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
    return Crc32Folded(crc, data, size);
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size)
{
    if (size < 64 || !CpuHas(TCpuTier::Ssse3))
        return static_cast<uint32_t>(::adler32(adler, data, static_cast<uInt>(size)));
    return CpuHas(TCpuTier::Avx2) ? Adler32Avx2(adler, data, size) : Adler32Wide(adler, data, size);
}

} // namespace pngrows

#else

namespace pngrows {

TUnfilterLoops UnfilterLoops(uint32_t, TCpuTier)
{
    return {};
}
void StoreRGB8(const uint8_t*, uint8_t*, uint32_t) { }
void StoreRGBA8(const uint8_t*, uint8_t*, uint8_t*, uint32_t) { }
void StoreGreyAlpha8(const uint8_t*, uint8_t*, uint8_t*, uint32_t) { }
void StoreRGB8Avx2(const uint8_t*, uint8_t*, uint32_t) { }
void StoreRGBA8Avx2(const uint8_t*, uint8_t*, uint8_t*, uint32_t) { }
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
