#include "platform/Resample.h"
#include "platform/CpuTier.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define DT2VIS_RESAMPLE_X86 1
#endif

TAxisWeights AxisWeights(int32_t source, int32_t target)
{
    TAxisWeights axis;
    if (source <= 0 || target <= 0)
        return axis;
    axis.First.resize(static_cast<size_t>(target));
    axis.Offset.resize(static_cast<size_t>(target));
    axis.Count.resize(static_cast<size_t>(target));
    // A shrink has at most one tap per source sample plus one per output, a stretch two per
    // output: reserved at once, so what the table holds is what a budget counts.
    axis.Weights.reserve(static_cast<size_t>(source) + 2 * static_cast<size_t>(target));
    const double scale = static_cast<double>(source) / target;
    std::vector<double> exact;
    for (int32_t i = 0; i < target; ++i) {
        exact.clear();
        int32_t first = i;
        if (source == target) {
            exact.push_back(1.0);
        } else if (target < source) {
            // The output sample covers [begin, end) of the source.
            const double begin = i * scale;
            const double end = std::min<double>(source, (i + 1) * scale);
            first = static_cast<int32_t>(std::floor(begin));
            const int32_t last = std::min<int32_t>(source - 1, static_cast<int32_t>(std::ceil(end)) - 1);
            for (int32_t s = first; s <= last; ++s)
                exact.push_back(std::max(0.0, std::min<double>(end, s + 1) - std::max<double>(begin, s)) / scale);
        } else {
            const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(source - 1));
            first = std::min<int32_t>(static_cast<int32_t>(std::floor(centre)), source - 1);
            const double fraction = centre - first;
            exact.push_back(1.0 - fraction);
            if (first + 1 < source && fraction > 0)
                exact.push_back(fraction);
        }
        // The running sum of the weights is rounded to the fixed-point unit and each weight is the
        // step between two rounded sums: every weight stays within one unit of its exact value and
        // the weights add up to exactly one. (Rounding each weight on its own and giving the largest
        // what was left over made that one negative, wrapped in 16 bits, once some 600 taps' rounding
        // added up past it.)
        axis.First[size_t(i)] = first;
        axis.Offset[size_t(i)] = static_cast<uint32_t>(axis.Weights.size());
        axis.Count[size_t(i)] = static_cast<uint16_t>(exact.size());
        double running = 0;
        int32_t before = 0;
        for (size_t k = 0; k < exact.size(); ++k) {
            running += exact[k];
            const int32_t upTo = k + 1 == exact.size()
                ? ResampleWeightOne
                : std::clamp(static_cast<int32_t>(std::lround(running * ResampleWeightOne)), before, ResampleWeightOne);
            axis.Weights.push_back(static_cast<uint16_t>(upTo - before));
            before = upTo;
        }
    }
    return axis;
}

namespace {

// The rows of the horizontal pass that the vertical pass still needs: the output rows' source
// ranges only move down, so a ring of as many rows as the widest range holds them all.
template <typename T> class TRowRing {
public:
    TRowRing(const TAxisWeights& down, size_t rowLength)
        : m_slots(std::max<size_t>(1, *std::max_element(down.Count.begin(), down.Count.end())))
        , m_length(rowLength)
        , m_rows(m_slots * rowLength)
    {
    }
    T* Row(int32_t y) { return m_rows.data() + static_cast<size_t>(y) % m_slots * m_length; }
    // Makes rows first .. first + count - 1 ready, each computed once.
    template <typename Make> void Ensure(int32_t first, int32_t count, Make make)
    {
        for (int32_t y = std::max(first, m_next); y < first + count; ++y)
            make(y, Row(y));
        m_next = std::max(m_next, first + count);
    }

private:
    size_t m_slots;
    size_t m_length;
    std::vector<T> m_rows;
    int32_t m_next = 0;
};

// The vertical pass of the opaque resampling: values of 8.8 bits summed by the weights, back to
// bytes.
void DownToBytesScalar(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t count, uint8_t* out, size_t from = 0)
{
    for (size_t i = from; i < count; ++i) {
        uint32_t sum = 0;
        for (int32_t k = 0; k < taps; ++k)
            sum += uint32_t { weights[k] } * rows[k][i];
        out[i] = static_cast<uint8_t>(std::min<uint32_t>(255, (sum + (1u << 21)) >> 22));
    }
}

#ifdef DT2VIS_RESAMPLE_X86
// The vertical pass's sums: eight (or sixteen) 16-bit values at `at` of each of `taps` rows, each
// times its row's weight, added up in 32 bits (the low and the high half of the values apart).
[[gnu::target("sse2")]] inline void WeightedColumnsSse2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t at, __m128i& low, __m128i& high)
{
    low = _mm_setzero_si128();
    high = _mm_setzero_si128();
    for (int32_t k = 0; k < taps; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + at));
        const __m128i weight = _mm_set1_epi16(static_cast<short>(weights[k]));
        const __m128i productLow = _mm_mullo_epi16(v, weight);
        const __m128i productHigh = _mm_mulhi_epu16(v, weight);
        low = _mm_add_epi32(low, _mm_unpacklo_epi16(productLow, productHigh));
        high = _mm_add_epi32(high, _mm_unpackhi_epi16(productLow, productHigh));
    }
}

[[gnu::target("avx2")]] inline void WeightedColumnsAvx2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t at, __m256i& low, __m256i& high)
{
    low = _mm256_setzero_si256();
    high = _mm256_setzero_si256();
    for (int32_t k = 0; k < taps; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + at));
        const __m256i weight = _mm256_set1_epi16(static_cast<short>(weights[k]));
        const __m256i productLow = _mm256_mullo_epi16(v, weight);
        const __m256i productHigh = _mm256_mulhi_epu16(v, weight);
        low = _mm256_add_epi32(low, _mm256_unpacklo_epi16(productLow, productHigh));
        high = _mm256_add_epi32(high, _mm256_unpackhi_epi16(productLow, productHigh));
    }
}

[[gnu::target("sse2")]] void DownToBytesSse2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t count, uint8_t* out, size_t from = 0)
{
    const __m128i round = _mm_set1_epi32(1 << 21);
    size_t i = from;
    for (; i + 8 <= count; i += 8) {
        __m128i low, high;
        WeightedColumnsSse2(rows, weights, taps, i, low, high);
        // At most 255 x 2^22 + the rounding: the signed packs saturate what passes 255.
        low = _mm_srli_epi32(_mm_add_epi32(low, round), 22);
        high = _mm_srli_epi32(_mm_add_epi32(high, round), 22);
        const __m128i words = _mm_packs_epi32(low, high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    DownToBytesScalar(rows, weights, taps, count, out, i);
}

// Sixteen values at a time; the packs work within each 128-bit half, so the halves' bytes are
// put side by side before the store.
[[gnu::target("avx2")]] void DownToBytesAvx2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t count, uint8_t* out)
{
    const __m256i round = _mm256_set1_epi32(1 << 21);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i low, high;
        WeightedColumnsAvx2(rows, weights, taps, i, low, high);
        low = _mm256_srli_epi32(_mm256_add_epi32(low, round), 22);
        high = _mm256_srli_epi32(_mm256_add_epi32(high, round), 22);
        const __m256i words = _mm256_packs_epi32(low, high);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
    }
    // The upper halves cleared before SSE code runs again, here and in every 256-bit routine:
    // left dirty, they slow every SSE instruction after them, the host's own included.
    _mm256_zeroupper();
    DownToBytesSse2(rows, weights, taps, count, out, i);
}
#else
void DownToBytesSse2(const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t count, uint8_t* out)
{
    DownToBytesScalar(rows, weights, taps, count, out);
}

void DownToBytesAvx2(const uint16_t* const* rows, const uint16_t* weights, int32_t taps, size_t count, uint8_t* out)
{
    DownToBytesScalar(rows, weights, taps, count, out);
}
#endif

// The horizontal pass of the opaque resampling: one source row of `channels` bytes per pixel
// into values of 8.8 bits.
void NarrowBytesScalar(const uint8_t* in, int32_t, const TAxisWeights& across, int channels, uint16_t* out)
{
    for (int32_t x = 0; x < across.Outputs(); ++x) {
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const uint8_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * channels;
        for (int c = 0; c < channels; ++c) {
            uint32_t sum = 0;
            for (int k = 0; k < across.Count[size_t(x)]; ++k)
                sum += uint32_t { w[k] } * p[k * channels + c];
            out[size_t(x) * channels + c] = static_cast<uint16_t>((sum + 32) >> 6);
        }
    }
}

#ifdef DT2VIS_RESAMPLE_X86
// A pixel's bytes from the low byte up. Four bytes are read where they lie inside the row (for
// three-byte pixels the fourth belongs to the next pixel, and its sum is never stored).
template <int Channels> int PixelBytes(const uint8_t* in, int32_t index, int32_t width)
{
    const uint8_t* p = in + static_cast<size_t>(index) * Channels;
    uint32_t value = 0;
    if (Channels == 4 || index + 1 < width)
        std::memcpy(&value, p, 4);
    else
        value = p[0] | uint32_t { p[1] } << 8 | uint32_t { p[2] } << 16;
    return static_cast<int>(value);
}

// Pixels of three or four bytes, two taps at a time: the two pixels' bytes are interleaved into
// 16-bit pairs and one multiply-add sums both taps of every channel (a weight of at most 2^14
// fits a signed 16-bit lane, and the sums stay exact, so the bytes are the scalar form's).
// Outputs from .. to - 1 are made; out points at output `from`.
template <int Channels>
[[gnu::target("sse2")]] void NarrowPixelsSse2(
    const uint8_t* in, int32_t width, const TAxisWeights& across, int32_t from, int32_t to, uint16_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(32);
    const __m128i half = _mm_set1_epi32(0x8000);
    const __m128i flip = _mm_set1_epi16(-0x8000);
    const int32_t outputs = across.Outputs();
    for (int32_t x = from; x < to; ++x, out += Channels) {
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const int32_t first = across.First[size_t(x)];
        const int32_t count = across.Count[size_t(x)];
        __m128i sum = zero;
        int32_t k = 0;
        for (; k + 2 <= count; k += 2) {
            const __m128i a = _mm_cvtsi32_si128(PixelBytes<Channels>(in, first + k, width));
            const __m128i b = _mm_cvtsi32_si128(PixelBytes<Channels>(in, first + k + 1, width));
            const __m128i pair = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);
            const __m128i weights = _mm_set1_epi32(static_cast<int>(w[k] | uint32_t { w[k + 1] } << 16));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(pair, weights));
        }
        if (k < count) {
            const __m128i a = _mm_cvtsi32_si128(PixelBytes<Channels>(in, first + k, width));
            sum = _mm_add_epi32(
                sum, _mm_madd_epi16(_mm_unpacklo_epi8(_mm_unpacklo_epi8(a, zero), zero), _mm_set1_epi32(w[k])));
        }
        // Values up to 65280 go through the signed pack shifted down by 2^15.
        const __m128i values = _mm_srli_epi32(_mm_add_epi32(sum, round), 6);
        const __m128i words = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(values, half), zero), flip);
        if (Channels == 4 || x + 1 < outputs) {
            // A three-byte pixel's fourth value lands on the next output's first, written next.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), words);
        } else {
            alignas(16) uint16_t last[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(last), words);
            std::memcpy(out, last, Channels * sizeof(uint16_t));
        }
    }
}

void NarrowBytesSse2(const uint8_t* in, int32_t width, const TAxisWeights& across, int channels, uint16_t* out)
{
    if (channels == 4)
        NarrowPixelsSse2<4>(in, width, across, 0, across.Outputs(), out);
    else if (channels == 3)
        NarrowPixelsSse2<3>(in, width, across, 0, across.Outputs(), out);
    else
        NarrowBytesScalar(in, width, across, channels, out);
}

// The horizontal weights regrouped for the SSSE3 pass: each output's taps in pairs (a zero weight
// pads an odd count; the pixel it falls on adds nothing), both weights of a pair in one word.
struct TPairedWeights {
    std::vector<uint32_t> Start; // output x's pairs are Pairs[Start[x] .. Start[x + 1])
    std::vector<uint32_t> Pairs;
    // Outputs before this one read every pair with one 8-byte load that stays inside the row;
    // the few at the right edge go through the SSE2 form.
    int32_t Loadable = 0;
};

TPairedWeights PairWeights(const TAxisWeights& across, int channels, int32_t width)
{
    TPairedWeights paired;
    const int32_t outputs = across.Outputs();
    paired.Start.resize(size_t(outputs) + 1);
    paired.Pairs.reserve(across.Weights.size() / 2 + size_t(outputs));
    bool loadable = true;
    for (int32_t x = 0; x < outputs; ++x) {
        paired.Start[size_t(x)] = static_cast<uint32_t>(paired.Pairs.size());
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const int32_t count = across.Count[size_t(x)];
        for (int32_t k = 0; k < count; k += 2)
            paired.Pairs.push_back(w[k] | (k + 1 < count ? uint32_t { w[k + 1] } << 16 : 0));
        const int32_t pairs = (count + 1) / 2;
        const int64_t lastByte = int64_t { across.First[size_t(x)] + 2 * (pairs - 1) } * channels + 8;
        loadable = loadable && lastByte <= int64_t { width } * channels;
        // The last output is left to the SSE2 form too: its store must not pass the row's end.
        if (loadable && x + 1 < outputs)
            paired.Loadable = x + 1;
    }
    paired.Start[size_t(outputs)] = static_cast<uint32_t>(paired.Pairs.size());
    return paired;
}

// As NarrowPixelsSse2, but each pair of taps is one 8-byte load shuffled straight into its 16-bit
// pairs.
template <int Channels>
[[gnu::target("ssse3")]] void NarrowPixelsSsse3(
    const uint8_t* in, int32_t width, const TAxisWeights& across, const TPairedWeights& paired, uint16_t* out)
{
    // Channel c of the pair's first pixel, then of its second, zero-extended; a three-byte
    // pixel's fourth lane is zero.
    const __m128i spread = Channels == 4 ? _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1)
                                         : _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
    const __m128i round = _mm_set1_epi32(32);
    const __m128i half = _mm_set1_epi32(0x8000);
    const __m128i flip = _mm_set1_epi16(-0x8000);
    const int32_t loadable = paired.Loadable;
    const uint32_t* pairs = paired.Pairs.data();
    for (int32_t x = 0; x < loadable; ++x, out += Channels) {
        const uint8_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * Channels;
        __m128i sum = _mm_setzero_si128();
        for (uint32_t j = paired.Start[size_t(x)], end = paired.Start[size_t(x) + 1]; j < end; ++j, p += 2 * Channels) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            sum = _mm_add_epi32(
                sum, _mm_madd_epi16(_mm_shuffle_epi8(bytes, spread), _mm_set1_epi32(static_cast<int>(pairs[j]))));
        }
        const __m128i values = _mm_srli_epi32(_mm_add_epi32(sum, round), 6);
        // Every output here has one after it, which overwrites a three-byte pixel's fourth value.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
            _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(values, half), _mm_setzero_si128()), flip));
    }
    NarrowPixelsSse2<Channels>(in, width, across, loadable, across.Outputs(), out);
}

// The same pass in the AVX encoding of the same 128-bit instructions, for the AVX2 tier: there
// the vertical pass uses the 256-bit registers, and in a 32-bit process under Wine the row loop
// that alternated it with the SSE encoding ran slower than the SSSE3 tier (5.7 against 9.1 ms for
// 3840 x 2160 into 1280 x 720), vzeroupper or not; in one encoding it runs faster.
template <int Channels>
[[gnu::target("avx2"), gnu::flatten]] void NarrowPixelsVex(
    const uint8_t* in, int32_t width, const TAxisWeights& across, const TPairedWeights& paired, uint16_t* out)
{
    NarrowPixelsSsse3<Channels>(in, width, across, paired, out);
}

// The horizontal weights of one-byte pixels regrouped for the SSE2 pass: each output's taps in
// groups of eight, zero weights padding the last group (the bytes they fall on add nothing).
struct TGroupedWeights {
    std::vector<uint32_t> Start; // output x's groups are Start[x] .. Start[x + 1] - 1
    std::vector<int16_t> Weights; // eight per group
    // Outputs before this one read every group with one 8-byte load that stays inside the row;
    // the few at the right edge are summed one tap at a time.
    int32_t Loadable = 0;
};

TGroupedWeights GroupWeights(const TAxisWeights& across, int32_t width)
{
    TGroupedWeights grouped;
    const int32_t outputs = across.Outputs();
    grouped.Start.resize(size_t(outputs) + 1);
    bool loadable = true;
    uint32_t groups = 0;
    for (int32_t x = 0; x < outputs; ++x) {
        grouped.Start[size_t(x)] = groups;
        const int32_t count = across.Count[size_t(x)];
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const int32_t padded = (count + 7) / 8 * 8;
        for (int32_t k = 0; k < padded; ++k)
            grouped.Weights.push_back(static_cast<int16_t>(k < count ? w[k] : 0));
        groups += static_cast<uint32_t>(padded / 8);
        loadable = loadable && int64_t { across.First[size_t(x)] } + padded <= width;
        if (loadable)
            grouped.Loadable = x + 1;
    }
    grouped.Start[size_t(outputs)] = groups;
    return grouped;
}

// One-byte pixels (grey), eight taps per multiply-add: a weight of at most 2^14 times a byte fits
// the signed 16-bit lanes and the sums stay exact, so the values are the scalar form's.
[[gnu::target("sse2")]] void NarrowGreySse2(
    const uint8_t* in, const TAxisWeights& across, const TGroupedWeights& grouped, uint16_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    const int16_t* weights = grouped.Weights.data();
    int32_t x = 0;
    for (; x < grouped.Loadable; ++x) {
        const uint8_t* p = in + across.First[size_t(x)];
        __m128i sum = zero;
        for (uint32_t g = grouped.Start[size_t(x)], end = grouped.Start[size_t(x) + 1]; g < end; ++g, p += 8) {
            const __m128i bytes = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
            sum = _mm_add_epi32(
                sum, _mm_madd_epi16(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + size_t(g) * 8))));
        }
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        out[x] = static_cast<uint16_t>((static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) + 32) >> 6);
    }
    for (; x < across.Outputs(); ++x) {
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const uint8_t* p = in + across.First[size_t(x)];
        uint32_t sum = 0;
        for (int k = 0; k < across.Count[size_t(x)]; ++k)
            sum += uint32_t { w[k] } * p[k];
        out[x] = static_cast<uint16_t>((sum + 32) >> 6);
    }
}

// In the AVX encoding for the AVX2 tier, as NarrowPixelsVex.
[[gnu::target("avx2"), gnu::flatten]] void NarrowGreyVex(
    const uint8_t* in, const TAxisWeights& across, const TGroupedWeights& grouped, uint16_t* out)
{
    NarrowGreySse2(in, across, grouped, out);
}

#else
void NarrowBytesSse2(const uint8_t* in, int32_t width, const TAxisWeights& across, int channels, uint16_t* out)
{
    NarrowBytesScalar(in, width, across, channels, out);
}

struct TPairedWeights { };

TPairedWeights PairWeights(const TAxisWeights&, int, int32_t)
{
    return {};
}

template <int Channels>
void NarrowPixelsSsse3(
    const uint8_t* in, int32_t width, const TAxisWeights& across, const TPairedWeights&, uint16_t* out)
{
    NarrowBytesScalar(in, width, across, Channels, out);
}

template <int Channels>
void NarrowPixelsVex(const uint8_t* in, int32_t width, const TAxisWeights& across, const TPairedWeights&, uint16_t* out)
{
    NarrowBytesScalar(in, width, across, Channels, out);
}

struct TGroupedWeights {
    int32_t Width = 0;
};

TGroupedWeights GroupWeights(const TAxisWeights&, int32_t width)
{
    return { width };
}

void NarrowGreySse2(const uint8_t* in, const TAxisWeights& across, const TGroupedWeights& grouped, uint16_t* out)
{
    NarrowBytesScalar(in, grouped.Width, across, 1, out);
}

void NarrowGreyVex(const uint8_t* in, const TAxisWeights& across, const TGroupedWeights& grouped, uint16_t* out)
{
    NarrowBytesScalar(in, grouped.Width, across, 1, out);
}
#endif

} // namespace

namespace {

// The horizontal pass of the opaque resampling for one pair of widths, in the processor's best
// form, chosen once.
class THorizontalPass {
public:
    THorizontalPass(const TAxisWeights& across, int channels, int32_t sourceWidth)
        : m_across(across)
        , m_channels(channels)
        , m_width(sourceWidth)
        , m_ssse3(CpuHas(TCpuTier::Ssse3) && (channels == 3 || channels == 4))
        , m_vex(m_ssse3 && CpuHas(TCpuTier::Avx2))
        , m_narrow(CpuHas(TCpuTier::Sse2) ? NarrowBytesSse2 : NarrowBytesScalar)
        , m_paired(m_ssse3 ? PairWeights(across, channels, sourceWidth) : TPairedWeights {})
        , m_grey(channels == 1 && CpuHas(TCpuTier::Sse2))
        , m_greyVex(m_grey && CpuHas(TCpuTier::Avx2))
        , m_grouped(m_grey ? GroupWeights(across, sourceWidth) : TGroupedWeights {})
    {
    }
    // One source row of m_width pixels into the target's width of 8.8-bit values.
    void operator()(const uint8_t* row, uint16_t* out) const
    {
        if (m_grey)
            (m_greyVex ? NarrowGreyVex : NarrowGreySse2)(row, m_across, m_grouped, out);
        else if (m_vex && m_channels == 4)
            NarrowPixelsVex<4>(row, m_width, m_across, m_paired, out);
        else if (m_vex)
            NarrowPixelsVex<3>(row, m_width, m_across, m_paired, out);
        else if (m_ssse3 && m_channels == 4)
            NarrowPixelsSsse3<4>(row, m_width, m_across, m_paired, out);
        else if (m_ssse3)
            NarrowPixelsSsse3<3>(row, m_width, m_across, m_paired, out);
        else
            m_narrow(row, m_width, m_across, m_channels, out);
    }

private:
    const TAxisWeights& m_across;
    int m_channels;
    int32_t m_width;
    bool m_ssse3;
    bool m_vex;
    void (*m_narrow)(const uint8_t*, int32_t, const TAxisWeights&, int, uint16_t*);
    TPairedWeights m_paired;
    bool m_grey;
    bool m_greyVex;
    TGroupedWeights m_grouped;
};

} // namespace

void ResampleRows(const TPixelRowSource& rows, int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth,
    int32_t targetHeight, int channels, const TPixelRowSink& sink)
{
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0 || channels < 1 || channels > 4)
        return;
    const TAxisWeights across = AxisWeights(sourceWidth, targetWidth);
    const TAxisWeights down = AxisWeights(sourceHeight, targetHeight);
    // Across into 8 more bits of precision (at most 255 x 256), then down.
    const size_t rowLength = static_cast<size_t>(targetWidth) * channels;
    TRowRing<uint16_t> ring(down, rowLength);
    const THorizontalPass horizontal(across, channels, sourceWidth);
    const auto narrow = [&](int32_t y, uint16_t* out) { horizontal(rows(y), out); };
    using TDown = void (*)(const uint16_t* const*, const uint16_t*, int32_t, size_t, uint8_t*);
    TDown down8 = [](const uint16_t* const* r, const uint16_t* w, int32_t t, size_t c, uint8_t* o) {
        DownToBytesScalar(r, w, t, c, o);
    };
    if (CpuHas(TCpuTier::Sse2))
        down8 = [](const uint16_t* const* r, const uint16_t* w, int32_t t, size_t c, uint8_t* o) {
            DownToBytesSse2(r, w, t, c, o);
        };
    if (CpuHas(TCpuTier::Avx2))
        down8 = DownToBytesAvx2;
    std::vector<const uint16_t*> tapRows;
    std::vector<uint8_t> out(rowLength);
    for (int32_t y = 0; y < targetHeight; ++y) {
        const int32_t first = down.First[size_t(y)];
        const int32_t count = down.Count[size_t(y)];
        ring.Ensure(first, count, narrow);
        tapRows.clear();
        for (int32_t k = 0; k < count; ++k)
            tapRows.push_back(ring.Row(first + k));
        down8(tapRows.data(), down.Weights.data() + down.Offset[size_t(y)], count, rowLength, out.data());
        sink(y, out.data());
    }
}

void ResamplePixels(const TPixelView& src, const TPixelView& dst, int channels)
{
    if (dst.Width <= 0 || dst.Height <= 0)
        return;
    const size_t rowBytes = static_cast<size_t>(dst.Width) * std::clamp(channels, 1, 4);
    ResampleRows([&](int32_t y) -> const uint8_t* { return src.Pixels + y * src.Stride; }, src.Width, src.Height,
        dst.Width, dst.Height, channels,
        [&](int32_t y, const uint8_t* row) { std::memcpy(dst.Pixels + y * dst.Stride, row, rowBytes); });
}

// ---- the streaming shrink ----
//
// Each narrowed source row is added, times its weight, into the 32-bit sums of every output row
// it belongs to; an output row whose last source row has come is rounded to bytes exactly as the
// vertical pass above rounds, and handed on.

namespace {

// sums[i] = (or +=) weight x values[i].
void AddWeightedScalar(
    const uint16_t* values, uint32_t weight, size_t count, uint32_t* sums, bool first, size_t from = 0)
{
    for (size_t i = from; i < count; ++i)
        sums[i] = (first ? 0 : sums[i]) + weight * values[i];
}

void SumsToBytesScalar(const uint32_t* sums, size_t count, uint8_t* out, size_t from = 0)
{
    for (size_t i = from; i < count; ++i)
        out[i] = static_cast<uint8_t>(std::min<uint32_t>(255, (sums[i] + (1u << 21)) >> 22));
}

#ifdef DT2VIS_RESAMPLE_X86
[[gnu::target("sse2")]] void AddWeightedSse2(
    const uint16_t* values, uint32_t weight, size_t count, uint32_t* sums, bool first)
{
    const __m128i w = _mm_set1_epi16(static_cast<short>(weight));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
        const __m128i productLow = _mm_mullo_epi16(v, w);
        const __m128i productHigh = _mm_mulhi_epu16(v, w);
        __m128i low = _mm_unpacklo_epi16(productLow, productHigh);
        __m128i high = _mm_unpackhi_epi16(productLow, productHigh);
        auto* at = reinterpret_cast<__m128i*>(sums + i);
        if (!first) {
            low = _mm_add_epi32(low, _mm_loadu_si128(at));
            high = _mm_add_epi32(high, _mm_loadu_si128(at + 1));
        }
        _mm_storeu_si128(at, low);
        _mm_storeu_si128(at + 1, high);
    }
    AddWeightedScalar(values, weight, count, sums, first, i);
}

[[gnu::target("sse2")]] void SumsToBytesSse2(const uint32_t* sums, size_t count, uint8_t* out)
{
    const __m128i round = _mm_set1_epi32(1 << 21);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const auto* at = reinterpret_cast<const __m128i*>(sums + i);
        // At most 255 x 2^22 + the rounding: the signed packs saturate what passes 255.
        const __m128i low = _mm_srli_epi32(_mm_add_epi32(_mm_loadu_si128(at), round), 22);
        const __m128i high = _mm_srli_epi32(_mm_add_epi32(_mm_loadu_si128(at + 1), round), 22);
        const __m128i words = _mm_packs_epi32(low, high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    SumsToBytesScalar(sums, count, out, i);
}
#else
void AddWeightedSse2(const uint16_t* values, uint32_t weight, size_t count, uint32_t* sums, bool first)
{
    AddWeightedScalar(values, weight, count, sums, first);
}

void SumsToBytesSse2(const uint32_t* sums, size_t count, uint8_t* out)
{
    SumsToBytesScalar(sums, count, out);
}
#endif

// The loops of the sums, for the processor's tier: weighted rows added into them, and them rounded
// to bytes.
struct TSumLoops {
    void (*AddWeighted)(const uint16_t*, uint32_t, size_t, uint32_t*, bool) = nullptr;
    void (*ToBytes)(const uint32_t*, size_t, uint8_t*) = nullptr;
};

TSumLoops ChooseSumLoops()
{
    if (CpuHas(TCpuTier::Sse2))
        return { AddWeightedSse2, SumsToBytesSse2 };
    return { [](const uint16_t* v, uint32_t w, size_t c, uint32_t* s, bool f) { AddWeightedScalar(v, w, c, s, f); },
        [](const uint32_t* s, size_t c, uint8_t* o) { SumsToBytesScalar(s, c, o); } };
}

// The most output rows one source row belongs to at once (2 for any shrink: an output covers at
// least one source row), which is how many rows of sums are kept.
int32_t OpenOutputs(const TAxisWeights& down)
{
    int32_t most = 1;
    int32_t lowest = 0;
    for (int32_t y = 0; y < down.Outputs(); ++y) {
        while (down.First[size_t(lowest)] + down.Count[size_t(lowest)] <= down.First[size_t(y)])
            ++lowest;
        most = std::max(most, y - lowest + 1);
    }
    return most;
}

uint64_t WeightTableBytes(int32_t source, int32_t target)
{
    // First, Offset and Count per output; the weights as AxisWeights reserves them.
    return uint64_t(target) * 10 + (uint64_t(source) + 2 * uint64_t(target)) * 2;
}

} // namespace

struct TRowShrinker::TState {
    int32_t SourceWidth = 0;
    int32_t SourceHeight = 0;
    int32_t TargetWidth = 0;
    int32_t TargetHeight = 0;
    int Channels = 0;
    TSink Sink;
    TAxisWeights Across;
    TAxisWeights Down;
    THorizontalPass Horizontal;
    int32_t Slots = 1;
    size_t RowLength = 0;
    std::vector<uint16_t> Narrowed;
    std::vector<uint32_t> Sums; // Slots rows; output y's at (y % Slots)
    std::vector<uint8_t> Out;
    int32_t Taken = 0;
    int32_t Given = 0;
    TSumLoops Loops = ChooseSumLoops();

    TState(int32_t sw, int32_t sh, int32_t tw, int32_t th, int channels, TSink sink)
        : SourceWidth(sw)
        , SourceHeight(sh)
        , TargetWidth(tw)
        , TargetHeight(th)
        , Channels(channels)
        , Sink(std::move(sink))
        , Across(AxisWeights(sw, tw))
        , Down(AxisWeights(sh, th))
        , Horizontal(Across, channels, sw)
        , Slots(OpenOutputs(Down))
        , RowLength(size_t(tw) * size_t(channels))
        , Narrowed(RowLength)
        , Sums(RowLength * size_t(Slots))
        , Out(RowLength)
    {
    }
};

TRowShrinker::TRowShrinker(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels, TSink sink)
{
    if (channels < 1 || channels > 4 || targetWidth < 1 || targetHeight < 1 || targetWidth > sourceWidth
        || targetHeight > sourceHeight)
        throw std::invalid_argument("TRowShrinker: a target of " + std::to_string(targetWidth) + " x "
            + std::to_string(targetHeight) + " cannot be shrunk to from " + std::to_string(sourceWidth) + " x "
            + std::to_string(sourceHeight) + " with " + std::to_string(channels) + " channels");
    m_state = std::make_unique<TState>(sourceWidth, sourceHeight, targetWidth, targetHeight, channels, std::move(sink));
}

TRowShrinker::~TRowShrinker() = default;

void TRowShrinker::PushRow(const uint8_t* row)
{
    TState& s = *m_state;
    if (s.Taken >= s.SourceHeight)
        return;
    const int32_t y = s.Taken++;
    s.Horizontal(row, s.Narrowed.data());
    // The outputs this row belongs to start at the first one not yet given.
    for (int32_t target = s.Given; target < s.TargetHeight && s.Down.First[size_t(target)] <= y; ++target) {
        const int32_t first = s.Down.First[size_t(target)];
        const int32_t count = s.Down.Count[size_t(target)];
        if (y >= first + count)
            continue;
        uint32_t* sums = s.Sums.data() + size_t(target % s.Slots) * s.RowLength;
        s.Loops.AddWeighted(s.Narrowed.data(), s.Down.Weights[s.Down.Offset[size_t(target)] + size_t(y - first)],
            s.RowLength, sums, y == first);
        if (y == first + count - 1) {
            s.Loops.ToBytes(sums, s.RowLength, s.Out.data());
            ++s.Given;
            s.Sink(target, s.Out.data());
        }
    }
}

int32_t TRowShrinker::RowsTaken() const
{
    return m_state->Taken;
}

int32_t TRowShrinker::RowsGiven() const
{
    return m_state->Given;
}

uint64_t TRowShrinker::WorkingBytes(int32_t targetWidth, int32_t channels)
{
    // The narrowed row (16 bits a value), two rows of 32-bit sums, the output row.
    const uint64_t values = uint64_t(std::max(targetWidth, 0)) * uint64_t(std::max(channels, 0));
    return values * (2 + 2 * 4 + 1);
}

uint64_t TRowShrinker::WorkingBytes(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int32_t channels)
{
    const int32_t sw = std::max(sourceWidth, 0);
    const int32_t tw = std::max(targetWidth, 0);
    // The SSSE3 pass's paired weights: a start per output and a pair per two taps, rounded up.
    const uint64_t paired = (uint64_t(tw) + 1) * 4 + ((uint64_t(sw) + 2 * uint64_t(tw)) / 2 + uint64_t(tw)) * 4;
    return WorkingBytes(targetWidth, channels) + WeightTableBytes(sw, tw) + paired
        + WeightTableBytes(std::max(sourceHeight, 0), std::max(targetHeight, 0));
}

uint64_t ResampleWorkingBytes(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels)
{
    const uint64_t sw = uint64_t(std::max(sourceWidth, 0));
    const uint64_t sh = uint64_t(std::max(sourceHeight, 0));
    const uint64_t tw = uint64_t(std::max(targetWidth, 0));
    const uint64_t th = uint64_t(std::max(targetHeight, 0));
    const uint64_t values = tw * uint64_t(std::clamp(channels, 1, 4));
    // The ring holds the widest vertical reach: a shrink's ratio rounded up and one shared row
    // at each end, or a stretch's two rows.
    const uint64_t reach = th ? std::max<uint64_t>(2, (sh + th - 1) / th + 2) : 0;
    const uint64_t paired = (tw + 1) * 4 + ((sw + 2 * tw) / 2 + tw) * 4;
    return reach * values * 2 + values + WeightTableBytes(int32_t(sw), int32_t(tw)) + paired
        + WeightTableBytes(int32_t(sh), int32_t(th)) + th * sizeof(void*);
}

// ---- the shrink that takes pixels in any order ----
//
// Each call's pixels are narrowed as a whole row is, with only the call's columns in each output's
// sum, and added, times their row's weight, into the sums of every output row they belong to.

namespace {

// For each source sample, the first output whose weights take it in: the outputs' first samples
// only move forward, so the outputs that take it in follow on from that one.
std::vector<int32_t> FirstOutputs(const TAxisWeights& axis, int32_t source)
{
    std::vector<int32_t> first(size_t(source), axis.Outputs());
    for (int32_t t = axis.Outputs() - 1; t >= 0; --t)
        for (int32_t s = axis.First[size_t(t)]; s < axis.First[size_t(t)] + axis.Count[size_t(t)]; ++s)
            first[size_t(s)] = t;
    return first;
}

// The horizontal weights of one kind of call (its first column, step and count: an Adam7 pass's
// rows are all of one kind) over the call's own pixels, for the outputs its pixels reach, with the
// horizontal pass made for them: the whole rows' pass, in its vector forms, then narrows each
// output's taps among the call's pixels, which lie next to each other there.
struct TSpacedAcross {
    int32_t X0 = 0;
    int32_t Dx = 0;
    int32_t Count = 0;
    int32_t From = 0; // the outputs reached: From .. To - 1
    int32_t To = 0;
    TAxisWeights Across;
    std::unique_ptr<THorizontalPass> Pass;

    TSpacedAcross(const TAxisWeights& across, const std::vector<int32_t>& firstOutput, int32_t x0, int32_t dx,
        int32_t count, int channels)
        : X0(x0)
        , Dx(dx)
        , Count(count)
    {
        const int32_t last = x0 + (count - 1) * dx;
        From = To = firstOutput[size_t(x0)];
        for (int32_t t = From; t < across.Outputs() && across.First[size_t(t)] <= last; ++t) {
            const int32_t first = across.First[size_t(t)];
            const int32_t end = std::min(first + int32_t { across.Count[size_t(t)] }, last + 1);
            const uint16_t* weights = across.Weights.data() + across.Offset[size_t(t)];
            const int32_t k = first <= x0 ? 0 : (first - x0 + dx - 1) / dx;
            Across.First.push_back(k);
            Across.Offset.push_back(static_cast<uint32_t>(Across.Weights.size()));
            uint16_t taps = 0;
            for (int32_t column = x0 + k * dx; column < end; column += dx, ++taps)
                Across.Weights.push_back(weights[column - first]);
            Across.Count.push_back(taps);
            To = t + 1;
        }
        Pass = std::make_unique<THorizontalPass>(Across, channels, count);
    }
};

// The kinds of call whose weights are kept (Adam7 has seven); another kind's are made for the call.
constexpr size_t SpacedKinds = 8;

} // namespace

struct TAnyOrderShrinker::TState {
    int32_t SourceWidth = 0;
    int32_t SourceHeight = 0;
    int32_t TargetHeight = 0;
    int Channels = 0;
    TAxisWeights Across;
    TAxisWeights Down;
    std::vector<int32_t> FirstAcross;
    std::vector<int32_t> FirstDown;
    size_t RowLength = 0;
    std::vector<uint32_t> Sums; // the whole target, row by row
    std::vector<uint16_t> Narrowed;
    std::vector<std::unique_ptr<TSpacedAcross>> Kinds;
    TSumLoops Loops = ChooseSumLoops();

    TState(int32_t sw, int32_t sh, int32_t tw, int32_t th, int channels)
        : SourceWidth(sw)
        , SourceHeight(sh)
        , TargetHeight(th)
        , Channels(channels)
        , Across(AxisWeights(sw, tw))
        , Down(AxisWeights(sh, th))
        , FirstAcross(FirstOutputs(Across, sw))
        , FirstDown(FirstOutputs(Down, sh))
        , RowLength(size_t(tw) * size_t(channels))
        , Sums(RowLength * size_t(th))
        , Narrowed(RowLength)
    {
    }
};

TAnyOrderShrinker::TAnyOrderShrinker(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int channels)
{
    if (channels < 1 || channels > 4 || targetWidth < 1 || targetHeight < 1 || targetWidth > sourceWidth
        || targetHeight > sourceHeight)
        throw std::invalid_argument("TAnyOrderShrinker: a target of " + std::to_string(targetWidth) + " x "
            + std::to_string(targetHeight) + " cannot be shrunk to from " + std::to_string(sourceWidth) + " x "
            + std::to_string(sourceHeight) + " with " + std::to_string(channels) + " channels");
    m_state = std::make_unique<TState>(sourceWidth, sourceHeight, targetWidth, targetHeight, channels);
}

TAnyOrderShrinker::~TAnyOrderShrinker() = default;

void TAnyOrderShrinker::AddPixels(int32_t y, int32_t x0, int32_t dx, int32_t count, const uint8_t* pixels)
{
    TState& s = *m_state;
    if (y < 0 || y >= s.SourceHeight || x0 < 0 || dx < 1 || count < 1
        || int64_t { x0 } + int64_t { count - 1 } * dx >= s.SourceWidth)
        return;
    auto kind = std::find_if(
        s.Kinds.begin(), s.Kinds.end(), [&](const auto& k) { return k->X0 == x0 && k->Dx == dx && k->Count == count; });
    std::unique_ptr<TSpacedAcross> once;
    if (kind == s.Kinds.end()) {
        auto made = std::make_unique<TSpacedAcross>(s.Across, s.FirstAcross, x0, dx, count, s.Channels);
        if (s.Kinds.size() < SpacedKinds)
            kind = s.Kinds.insert(s.Kinds.end(), std::move(made));
        else
            once = std::move(made);
    }
    const TSpacedAcross& spaced = once ? *once : **kind;
    const int32_t from = spaced.From, to = spaced.To;
    if (from >= to)
        return;
    (*spaced.Pass)(pixels, s.Narrowed.data() + size_t(from) * size_t(s.Channels));
    const size_t at = size_t(from) * size_t(s.Channels), values = size_t(to - from) * size_t(s.Channels);
    for (int32_t target = s.FirstDown[size_t(y)]; target < s.TargetHeight && s.Down.First[size_t(target)] <= y;
         ++target) {
        const int32_t first = s.Down.First[size_t(target)];
        if (y >= first + s.Down.Count[size_t(target)])
            continue;
        const uint32_t weight = s.Down.Weights[s.Down.Offset[size_t(target)] + size_t(y - first)];
        s.Loops.AddWeighted(
            s.Narrowed.data() + at, weight, values, s.Sums.data() + size_t(target) * s.RowLength + at, false);
    }
}

void TAnyOrderShrinker::Finish(const TRowShrinker::TSink& sink) const
{
    const TState& s = *m_state;
    std::vector<uint8_t> out(s.RowLength);
    for (int32_t y = 0; y < s.TargetHeight; ++y) {
        s.Loops.ToBytes(s.Sums.data() + size_t(y) * s.RowLength, s.RowLength, out.data());
        sink(y, out.data());
    }
}

uint64_t TAnyOrderShrinker::WorkingBytes(
    int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight, int32_t channels)
{
    const int32_t sw = std::max(sourceWidth, 0), sh = std::max(sourceHeight, 0);
    const int32_t tw = std::max(targetWidth, 0), th = std::max(targetHeight, 0);
    const uint64_t values = uint64_t(tw) * uint64_t(std::max(channels, 0));
    // Each kind of call's weights, at most those of a whole row's, as the vector passes regroup
    // them: pairs of taps, or groups of eight.
    const uint64_t kind = WeightTableBytes(sw, tw) + (uint64_t(tw) + 1) * 8
        + ((uint64_t(sw) + 2 * uint64_t(tw)) / 2 + tw) * 4 + (uint64_t(sw) + 8 * uint64_t(tw)) * 2;
    // The sums of every output, a narrowed row and an output row; the weights and first outputs.
    return values * uint64_t(th) * 4 + values * (2 + 1) + WeightTableBytes(sw, tw) + WeightTableBytes(sh, th)
        + (uint64_t(sw) + uint64_t(sh)) * 4 + SpacedKinds * kind;
}

// ---- stored bitmap rows as blue, green, red ----

namespace {

// A colour mask's lowest bit and its field's largest value.
void DescribeMask(uint32_t mask, uint32_t& shift, uint32_t& max)
{
    shift = 0;
    max = 0;
    if (!mask)
        return;
    while (!(mask >> shift & 1))
        ++shift;
    max = mask >> shift;
}

} // namespace

TDibRowReader::TDibRowReader(const TDibRowLayout& layout)
    : m_bits(layout.BitsPerPixel)
{
    if (m_bits <= 8) {
        const int entries = 1 << m_bits;
        m_grey = true;
        for (int i = 0; i < entries; ++i) {
            if (i < layout.ColorCount && layout.Colors) {
                const uint8_t* c = layout.Colors + size_t(i) * 4;
                m_table[i][0] = c[0];
                m_table[i][1] = c[1];
                m_table[i][2] = c[2];
            }
            m_grey = m_grey && m_table[i][0] == m_table[i][1] && m_table[i][1] == m_table[i][2];
            m_greyTable[i] = m_table[i][0];
        }
        if (m_bits < 8) {
            const int perByte = 8 / m_bits;
            const size_t step = size_t(perByte) * Channels();
            m_byteTable.resize(256 * step);
            for (int byte = 0; byte < 256; ++byte)
                for (int k = 0; k < perByte; ++k) {
                    const int index = (byte >> (8 - m_bits * (k + 1))) & ((1 << m_bits) - 1);
                    uint8_t* out = &m_byteTable[size_t(byte) * step + size_t(k) * Channels()];
                    if (m_grey)
                        out[0] = m_greyTable[index];
                    else
                        std::memcpy(out, m_table[index], 3);
                }
        }
        return;
    }
    if (m_bits != 16 && m_bits != 32)
        return;
    uint32_t red = layout.RedMask, green = layout.GreenMask, blue = layout.BlueMask;
    if (!red && !green && !blue) {
        red = m_bits == 16 ? 0x7C00 : 0xFF0000;
        green = m_bits == 16 ? 0x03E0 : 0x00FF00;
        blue = m_bits == 16 ? 0x001F : 0x0000FF;
    }
    m_plainMasks = m_bits == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF;
    const uint32_t masks[3] = { blue, green, red };
    for (int c = 0; c < 3; ++c) {
        uint32_t shift = 0, max = 0;
        DescribeMask(masks[c], shift, max);
        m_fields[c] = { masks[c], static_cast<int>(shift), max };
    }
}

void TDibRowReader::Read(const uint8_t* row, int32_t width, uint8_t* out) const
{
    switch (m_bits) {
    case 1:
    case 4:
    case 8: {
        const int bits = m_bits;
        const uint32_t low = (1u << bits) - 1;
        int32_t x = 0;
        if (bits < 8) {
            // Whole stored bytes through the byte table; the pixels of a last part byte below.
            const int perByte = 8 / bits;
            const size_t step = size_t(perByte) * Channels();
            const uint8_t* table = m_byteTable.data();
            for (; x + perByte <= width; x += perByte, out += step)
                std::memcpy(out, table + size_t(row[x / perByte]) * step, step);
        }
        if (m_grey) {
            if (bits == 8) {
                for (; x < width; ++x)
                    out[x] = m_greyTable[row[x]];
                return;
            }
            for (; x < width; ++x, ++out) {
                const uint32_t bit = uint32_t(x) * bits;
                *out = m_greyTable[(row[bit / 8] >> (8 - bits - bit % 8)) & low];
            }
            return;
        }
        for (; x < width; ++x, out += 3) {
            const uint32_t bit = uint32_t(x) * bits;
            const uint8_t* c = m_table[(row[bit / 8] >> (8 - bits - bit % 8)) & low];
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
        }
        return;
    }
    case 24:
        std::memcpy(out, row, size_t(width) * 3);
        return;
    case 16:
    case 32: {
        if (m_plainMasks) {
            for (int32_t x = 0; x < width; ++x, row += 4, out += 3) {
                out[0] = row[0];
                out[1] = row[1];
                out[2] = row[2];
            }
            return;
        }
        const size_t bytes = m_bits / 8;
        for (int32_t x = 0; x < width; ++x, row += bytes, out += 3) {
            uint32_t value = 0;
            std::memcpy(&value, row, bytes);
            for (int c = 0; c < 3; ++c) {
                const TField& f = m_fields[c];
                // A field of any width to 0..255, rounded: 5 bits give 0, 8, 16 .. 255.
                out[c]
                    = f.Max ? static_cast<uint8_t>((uint64_t((value & f.Mask) >> f.Shift) * 510 / f.Max + 1) >> 1) : 0;
            }
        }
        return;
    }
    default:
        std::memset(out, 0, size_t(width) * 3);
    }
}

void WidenGreyRow(const uint8_t* grey, int32_t width, uint8_t* bgr)
{
    for (int32_t x = 0; x < width; ++x, bgr += 3)
        bgr[0] = bgr[1] = bgr[2] = grey[x];
}

// ---- the per-pixel-alpha blend ----
//
// The horizontal pass keeps, per pixel, the premultiplied colour s x a (at most 65025) and the
// alpha times 256, as 16-bit values; each pass sums weight x value in 32 bits and rounds back to
// 16 bits. Each resampled pixel is then turned back into a colour (premultiplied sum x 256 / alpha
// sum, rounded, in integers: the vector forms divide in single precision, exact for these sizes,
// and correct the quotient by one where it came out above) and an alpha of 0..255, and blended as
// a pixel of the picture's own size is.

namespace {

uint16_t RoundWeighted(uint32_t sum)
{
    return static_cast<uint16_t>((sum + (1u << (ResampleWeightBits - 1))) >> ResampleWeightBits);
}

uint8_t BlendOver(uint32_t premultiplied, uint32_t alpha, uint32_t under)
{
    return static_cast<uint8_t>((premultiplied + 255 + (255 - alpha) * under) >> 8);
}

void PremultiplyRow(const uint8_t* bgra, uint16_t* out, int32_t count)
{
    for (int32_t x = 0; x < count; ++x, bgra += 4, out += 4) {
        const uint32_t a = bgra[3];
        out[0] = static_cast<uint16_t>(bgra[0] * a);
        out[1] = static_cast<uint16_t>(bgra[1] * a);
        out[2] = static_cast<uint16_t>(bgra[2] * a);
        out[3] = static_cast<uint16_t>(a << 8);
    }
}

// ---- scalar forms ----

// Three-byte pixels to four (the fourth byte zero) and back.
void WidenScalar(const uint8_t* in, uint8_t* out, int32_t count)
{
    for (int32_t x = 0; x < count; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}

void NarrowToThreeScalar(const uint8_t* in, uint8_t* out, int32_t count)
{
    for (int32_t x = 0; x < count; ++x, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    }
}

void BlendStraightScalar(const uint8_t* bgra, uint8_t* target, int32_t count)
{
    for (int32_t x = 0; x < count; ++x, bgra += 4, target += 4) {
        const uint32_t a = bgra[3];
        for (int c = 0; c < 3; ++c)
            target[c] = BlendOver(bgra[c] * a, a, target[c]);
    }
}

void NarrowScalar(const uint16_t* in, const TAxisWeights& across, int32_t from, int32_t to, uint16_t* out)
{
    for (int32_t x = from; x < to; ++x, out += 4) {
        const uint16_t* w = across.Weights.data() + across.Offset[size_t(x)];
        const uint16_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * 4;
        uint32_t sum[4] = {};
        for (int k = 0; k < across.Count[size_t(x)]; ++k, p += 4)
            for (int c = 0; c < 4; ++c)
                sum[c] += uint32_t { w[k] } * p[c];
        for (int c = 0; c < 4; ++c)
            out[c] = RoundWeighted(sum[c]);
    }
}

// The colour of a resampled pixel: 256 x premultiplied / alpha (both 16-bit sums), rounded half
// up, at most 255; 0 where nothing covers the pixel.
uint32_t Unpremultiply(uint32_t premultiplied, uint32_t alpha16)
{
    if (alpha16 == 0)
        return 0;
    return std::min<uint32_t>(255, ((premultiplied << 8) + (alpha16 >> 1)) / alpha16);
}

void ResolveScalar(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, int32_t from, int32_t count, uint8_t* target)
{
    for (int32_t x = from; x < from + count; ++x, target += 4) {
        uint32_t sum[4] = {};
        for (int32_t k = 0; k < taps; ++k)
            for (int c = 0; c < 4; ++c)
                sum[c] += uint32_t { weights[k] } * rows[k][size_t(x) * 4 + c];
        const uint32_t alpha16 = RoundWeighted(sum[3]);
        const uint32_t a = (alpha16 + 128) >> 8;
        for (int c = 0; c < 3; ++c)
            target[c] = BlendOver(Unpremultiply(RoundWeighted(sum[c]), alpha16) * a, a, target[c]);
    }
}

#ifdef DT2VIS_RESAMPLE_X86

// ---- SSE2: two pixels (eight 16-bit values) at a time ----

// 32-bit values of at most 65535 to 16 bits (SSE2 has only the signed saturating pack).
[[gnu::target("sse2")]] inline __m128i PackUnsigned16(__m128i low, __m128i high)
{
    const __m128i bias = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// The blend of eight 16-bit channels (two pixels) over the target's eight bytes; lanes 3 and 7
// (the fourth bytes) keep the target's value.
[[gnu::target("sse2")]] inline __m128i BlendOver8(__m128i premultiplied, __m128i alpha, __m128i under)
{
    const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(255), alpha);
    __m128i sum = _mm_add_epi16(premultiplied, _mm_set1_epi16(255));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(inverse, under));
    const __m128i blended = _mm_srli_epi16(sum, 8);
    const __m128i fourth = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    return _mm_or_si128(_mm_andnot_si128(fourth, blended), _mm_and_si128(fourth, under));
}

// Each pixel's lane 3 copied to its four lanes.
[[gnu::target("sse2")]] inline __m128i BroadcastAlpha(__m128i values)
{
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(values, 0xFF), 0xFF);
}

// One pixel's four 32-bit sums (colour, colour, colour, alpha) to its colour, as Unpremultiply
// gives it, and its alpha of 0..255 in every lane.
[[gnu::target("sse2")]] inline __m128i Unpremultiply4(__m128i values, __m128i& alpha)
{
    const __m128i alpha16 = _mm_shuffle_epi32(values, 0xFF);
    alpha = _mm_srli_epi32(_mm_add_epi32(alpha16, _mm_set1_epi32(128)), 8);
    const __m128i numerator = _mm_add_epi32(_mm_slli_epi32(values, 8), _mm_srli_epi32(alpha16, 1));
    const __m128 n = _mm_cvtepi32_ps(numerator);
    const __m128 d = _mm_cvtepi32_ps(alpha16);
    __m128i quotient = _mm_cvttps_epi32(_mm_div_ps(n, d));
    // The rounded quotient may be one above the true one; never below.
    const __m128 above = _mm_cmplt_ps(n, _mm_mul_ps(_mm_cvtepi32_ps(quotient), d));
    quotient = _mm_add_epi32(quotient, _mm_castps_si128(above));
    quotient = _mm_andnot_si128(_mm_cmpeq_epi32(alpha16, _mm_setzero_si128()), quotient);
    // At most 255 (the signed compare is right here: every value lies in 0 .. 257).
    const __m128i limit = _mm_set1_epi32(255);
    const __m128i over = _mm_cmpgt_epi32(quotient, limit);
    return _mm_or_si128(_mm_and_si128(over, limit), _mm_andnot_si128(over, quotient));
}

[[gnu::target("sse2")]] void BlendStraightSse2(const uint8_t* bgra, uint8_t* target, int32_t count)
{
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 2 <= count; x += 2, bgra += 8, target += 8) {
        const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bgra)), zero);
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(target)), zero);
        const __m128i a = BroadcastAlpha(s);
        const __m128i out = BlendOver8(_mm_mullo_epi16(s, a), a, d);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target), _mm_packus_epi16(out, out));
    }
    BlendStraightScalar(bgra, target, count - x);
}

[[gnu::target("sse2")]] void PremultiplySse2(const uint8_t* bgra, uint16_t* out, int32_t count)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i fourth = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    int32_t x = 0;
    for (; x + 2 <= count; x += 2, bgra += 8, out += 8) {
        const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bgra)), zero);
        const __m128i a = BroadcastAlpha(s);
        const __m128i premultiplied = _mm_mullo_epi16(s, a);
        const __m128i alpha = _mm_slli_epi16(a, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
            _mm_or_si128(_mm_andnot_si128(fourth, premultiplied), _mm_and_si128(fourth, alpha)));
    }
    PremultiplyRow(bgra, out, count - x);
}

// The horizontal pass of the blend, two taps at a time: the values (up to 65280) are moved into
// the signed range by -2^15, so one multiply-add sums both taps of every channel, and 2^15 x 2^14
// comes back in the start of the sum (an output's weights add up to exactly 2^14). Every sum
// stays within 0 .. 2^31, so the bytes are NarrowScalar's. `in` holds one pixel past the source row for the
// zero weight that pads an odd tap count.
[[gnu::target("sse2")]] void NarrowPairedSse2(const uint16_t* in, const TAxisWeights& across,
    const TPairedWeights& paired, int32_t from, int32_t to, uint16_t* out)
{
    const __m128i flip = _mm_set1_epi16(-0x8000);
    const __m128i start = _mm_set1_epi32((1 << 29) + (1 << (ResampleWeightBits - 1)));
    const uint32_t* pairs = paired.Pairs.data();
    for (int32_t x = from; x < to; ++x, out += 4) {
        const uint16_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * 4;
        __m128i sum = start;
        for (uint32_t j = paired.Start[size_t(x)], end = paired.Start[size_t(x) + 1]; j < end; ++j, p += 8) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), flip);
            const __m128i pair = _mm_unpacklo_epi16(v, _mm_unpackhi_epi64(v, v));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(pair, _mm_set1_epi32(static_cast<int>(pairs[j]))));
        }
        const __m128i rounded = _mm_srli_epi32(sum, ResampleWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), PackUnsigned16(rounded, rounded));
    }
}

// The premultiply and the horizontal pass in one: each pair of taps is read as its eight bytes of
// straight colour, shuffled into 16-bit pairs and multiplied by its alpha in registers, so the
// source row is read once and no premultiplied copy of it is written. The sums are
// NarrowPairedSse2's, term for term. `in` holds one pixel past the source row (read by the zero
// weight that pads an odd tap count).
[[gnu::target("ssse3")]] inline __m128i PremultipliedPairSsse3(__m128i bytes)
{
    // Pixels p0, p1 as b0 b1 g0 g1 r0 r1 0 0; their alphas under the colours; a x 256 in the
    // last two lanes.
    const __m128i colour = _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, -1, -1, -1, -1);
    const __m128i alphas = _mm_setr_epi8(3, -1, 7, -1, 3, -1, 7, -1, 3, -1, 7, -1, -1, -1, -1, -1);
    const __m128i alphaHigh = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, -1, 7);
    const __m128i premultiplied = _mm_mullo_epi16(_mm_shuffle_epi8(bytes, colour), _mm_shuffle_epi8(bytes, alphas));
    return _mm_xor_si128(_mm_or_si128(premultiplied, _mm_shuffle_epi8(bytes, alphaHigh)), _mm_set1_epi16(-0x8000));
}

[[gnu::target("ssse3")]] void NarrowStraightSsse3(const uint8_t* in, const TAxisWeights& across,
    const TPairedWeights& paired, int32_t from, int32_t to, uint16_t* out)
{
    const __m128i start = _mm_set1_epi32((1 << 29) + (1 << (ResampleWeightBits - 1)));
    const uint32_t* pairs = paired.Pairs.data();
    for (int32_t x = from; x < to; ++x, out += 4) {
        const uint8_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * 4;
        __m128i sum = start;
        for (uint32_t j = paired.Start[size_t(x)], end = paired.Start[size_t(x) + 1]; j < end; ++j, p += 8) {
            const __m128i pair = PremultipliedPairSsse3(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(pair, _mm_set1_epi32(static_cast<int>(pairs[j]))));
        }
        const __m128i rounded = _mm_srli_epi32(sum, ResampleWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), PackUnsigned16(rounded, rounded));
    }
}

[[gnu::target("sse2")]] void ResolveSse2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, int32_t from, int32_t count, uint8_t* target)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (ResampleWeightBits - 1));
    int32_t x = from;
    for (; x + 2 <= from + count; x += 2, target += 8) {
        __m128i low, high;
        WeightedColumnsSse2(rows, weights, taps, size_t(x) * 4, low, high);
        low = _mm_srli_epi32(_mm_add_epi32(low, round), ResampleWeightBits);
        high = _mm_srli_epi32(_mm_add_epi32(high, round), ResampleWeightBits);
        __m128i alphaLow, alphaHigh;
        const __m128i colours = _mm_packs_epi32(Unpremultiply4(low, alphaLow), Unpremultiply4(high, alphaHigh));
        const __m128i alpha = _mm_packs_epi32(alphaLow, alphaHigh);
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(target)), zero);
        const __m128i out = BlendOver8(_mm_mullo_epi16(colours, alpha), alpha, d);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target), _mm_packus_epi16(out, out));
    }
    ResolveScalar(rows, weights, taps, x, from + count - x, target);
}

// ---- SSSE3: the byte moves between three- and four-byte pixels, four pixels at a time ----

[[gnu::target("ssse3")]] void WidenSsse3(const uint8_t* in, uint8_t* out, int32_t count)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int32_t x = 0;
    // Sixteen bytes are read for twelve: the last pixels go through the scalar form.
    for (; x + 6 <= count; x += 4, in += 12, out += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread));
    WidenScalar(in, out, count - x);
}

[[gnu::target("ssse3")]] void NarrowToThreeSsse3(const uint8_t* in, uint8_t* out, int32_t count)
{
    const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int32_t x = 0;
    for (; x + 4 <= count; x += 4, in += 16, out += 12) {
        const __m128i packed = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), gather);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
        std::memcpy(out + 8, &last, 4);
    }
    NarrowToThreeScalar(in, out, count - x);
}

// ---- AVX2: four pixels (sixteen 16-bit values) at a time ----

[[gnu::target("avx2")]] inline __m256i BlendOver16(__m256i premultiplied, __m256i alpha, __m256i under)
{
    const __m256i inverse = _mm256_sub_epi16(_mm256_set1_epi16(255), alpha);
    __m256i sum = _mm256_add_epi16(premultiplied, _mm256_set1_epi16(255));
    sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(inverse, under));
    const __m256i blended = _mm256_srli_epi16(sum, 8);
    const __m256i fourth = _mm256_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0);
    return _mm256_or_si256(_mm256_andnot_si256(fourth, blended), _mm256_and_si256(fourth, under));
}

[[gnu::target("avx2")]] inline __m256i BroadcastAlphaAvx2(__m256i values)
{
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(values, 0xFF), 0xFF);
}

// Sixteen 16-bit values back to their sixteen bytes, in order.
[[gnu::target("avx2")]] inline void StoreBytes16(uint8_t* target, __m256i values)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm256_castsi256_si128(packed));
}

[[gnu::target("avx2")]] inline __m256i Unpremultiply8(__m256i values, __m256i& alpha)
{
    const __m256i alpha16 = _mm256_shuffle_epi32(values, 0xFF);
    alpha = _mm256_srli_epi32(_mm256_add_epi32(alpha16, _mm256_set1_epi32(128)), 8);
    const __m256i numerator = _mm256_add_epi32(_mm256_slli_epi32(values, 8), _mm256_srli_epi32(alpha16, 1));
    const __m256 n = _mm256_cvtepi32_ps(numerator);
    const __m256 d = _mm256_cvtepi32_ps(alpha16);
    __m256i quotient = _mm256_cvttps_epi32(_mm256_div_ps(n, d));
    const __m256 above = _mm256_cmp_ps(n, _mm256_mul_ps(_mm256_cvtepi32_ps(quotient), d), _CMP_LT_OQ);
    quotient = _mm256_add_epi32(quotient, _mm256_castps_si256(above));
    quotient = _mm256_andnot_si256(_mm256_cmpeq_epi32(alpha16, _mm256_setzero_si256()), quotient);
    return _mm256_min_epi32(quotient, _mm256_set1_epi32(255));
}

[[gnu::target("avx2")]] void BlendStraightAvx2(const uint8_t* bgra, uint8_t* target, int32_t count)
{
    int32_t x = 0;
    for (; x + 4 <= count; x += 4, bgra += 16, target += 16) {
        const __m256i s = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra)));
        const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(target)));
        const __m256i a = BroadcastAlphaAvx2(s);
        StoreBytes16(target, BlendOver16(_mm256_mullo_epi16(s, a), a, d));
    }
    _mm256_zeroupper();
    BlendStraightSse2(bgra, target, count - x);
}

// As NarrowStraightSsse3, two pairs of taps (four pixels) at a time: one 16-byte load goes to
// both halves, each half shuffles out its own pair.
[[gnu::target("avx2")]] void NarrowStraightAvx2(const uint8_t* in, const TAxisWeights& across,
    const TPairedWeights& paired, int32_t from, int32_t to, uint16_t* out)
{
    const __m256i colour = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, -1, -1, -1, -1, //
        8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, -1, -1, -1, -1);
    const __m256i alphas = _mm256_setr_epi8(3, -1, 7, -1, 3, -1, 7, -1, 3, -1, 7, -1, -1, -1, -1, -1, //
        11, -1, 15, -1, 11, -1, 15, -1, 11, -1, 15, -1, -1, -1, -1, -1);
    const __m256i alphaHigh = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, -1, 7, //
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 11, -1, 15);
    const __m256i flip = _mm256_set1_epi16(-0x8000);
    const __m256i halves = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m128i start = _mm_set1_epi32((1 << 29) + (1 << (ResampleWeightBits - 1)));
    const uint32_t* pairs = paired.Pairs.data();
    for (int32_t x = from; x < to; ++x, out += 4) {
        const uint8_t* p = in + static_cast<size_t>(across.First[size_t(x)]) * 4;
        __m256i sums = _mm256_setzero_si256();
        uint32_t j = paired.Start[size_t(x)];
        const uint32_t end = paired.Start[size_t(x) + 1];
        for (; j + 2 <= end; j += 2, p += 16) {
            const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            const __m256i premultiplied
                = _mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, colour), _mm256_shuffle_epi8(bytes, alphas));
            const __m256i values
                = _mm256_xor_si256(_mm256_or_si256(premultiplied, _mm256_shuffle_epi8(bytes, alphaHigh)), flip);
            const __m256i weights = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + j))), halves);
            sums = _mm256_add_epi32(sums, _mm256_madd_epi16(values, weights));
        }
        __m128i sum
            = _mm_add_epi32(start, _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
        if (j < end) {
            const __m128i pair = PremultipliedPairSsse3(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(pair, _mm_set1_epi32(static_cast<int>(pairs[j]))));
        }
        const __m128i rounded = _mm_srli_epi32(sum, ResampleWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), PackUnsigned16(rounded, rounded));
    }
    _mm256_zeroupper();
}

[[gnu::target("avx2")]] void ResolveAvx2(
    const uint16_t* const* rows, const uint16_t* weights, int32_t taps, int32_t from, int32_t count, uint8_t* target)
{
    const __m256i round = _mm256_set1_epi32(1 << (ResampleWeightBits - 1));
    int32_t x = from;
    for (; x + 4 <= from + count; x += 4, target += 16) {
        __m256i low, high;
        WeightedColumnsAvx2(rows, weights, taps, size_t(x) * 4, low, high);
        low = _mm256_srli_epi32(_mm256_add_epi32(low, round), ResampleWeightBits);
        high = _mm256_srli_epi32(_mm256_add_epi32(high, round), ResampleWeightBits);
        __m256i alphaLow, alphaHigh;
        const __m256i colours = _mm256_packs_epi32(Unpremultiply8(low, alphaLow), Unpremultiply8(high, alphaHigh));
        const __m256i alpha = _mm256_packs_epi32(alphaLow, alphaHigh);
        const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(target)));
        StoreBytes16(target, BlendOver16(_mm256_mullo_epi16(colours, alpha), alpha, d));
    }
    _mm256_zeroupper();
    ResolveSse2(rows, weights, taps, x, from + count - x, target);
}

#endif

// The loops of one draw, chosen once for it by the processor's tier.
struct TBlendLoops {
    void (*BlendStraight)(const uint8_t*, uint8_t*, int32_t) = BlendStraightScalar;
    void (*Premultiply)(const uint8_t*, uint16_t*, int32_t) = PremultiplyRow;
    void (*Narrow)(const uint16_t*, const TAxisWeights&, int32_t, int32_t, uint16_t*) = NarrowScalar;
    // The pass from paired weights, where the tier has one.
    void (*NarrowPaired)(const uint16_t*, const TAxisWeights&, const TPairedWeights&, int32_t, int32_t, uint16_t*)
        = nullptr;
    // The premultiply and the pass from paired weights in one, straight from the source row.
    void (*NarrowStraight)(const uint8_t*, const TAxisWeights&, const TPairedWeights&, int32_t, int32_t, uint16_t*)
        = nullptr;
    void (*Resolve)(const uint16_t* const*, const uint16_t*, int32_t, int32_t, int32_t, uint8_t*) = ResolveScalar;
    void (*Widen)(const uint8_t*, uint8_t*, int32_t) = WidenScalar;
    void (*Narrow3)(const uint8_t*, uint8_t*, int32_t) = NarrowToThreeScalar;
};

TBlendLoops ChooseBlendLoops()
{
    TBlendLoops loops;
#ifdef DT2VIS_RESAMPLE_X86
    if (CpuHas(TCpuTier::Sse2)) {
        loops.BlendStraight = BlendStraightSse2;
        loops.Premultiply = PremultiplySse2;
        loops.NarrowPaired = NarrowPairedSse2;
        loops.Resolve = ResolveSse2;
    }
    if (CpuHas(TCpuTier::Ssse3)) {
        loops.Widen = WidenSsse3;
        loops.Narrow3 = NarrowToThreeSsse3;
        loops.NarrowStraight = NarrowStraightSsse3;
    }
    if (CpuHas(TCpuTier::Avx2)) {
        loops.BlendStraight = BlendStraightAvx2;
        loops.Resolve = ResolveAvx2;
        loops.NarrowStraight = NarrowStraightAvx2;
    }
#endif
    return loops;
}

} // namespace

void BlendResampled(const TBgraRowSource& rows, int32_t sourceWidth, int32_t sourceHeight, const TBlendTarget& target)
{
    if (sourceWidth <= 0 || sourceHeight <= 0 || target.Width <= 0 || target.Height <= 0)
        return;
    // The window, clipped to the drawn rectangle.
    const int32_t left = std::max(0, target.WindowLeft);
    const int32_t top = std::max(0, target.WindowTop);
    const int32_t right = std::min(target.Width, target.WindowLeft + target.WindowWidth);
    const int32_t bottom = std::min(target.Height, target.WindowTop + target.WindowHeight);
    if (left >= right || top >= bottom)
        return;
    const TBlendLoops loops = ChooseBlendLoops();
    const bool threeBytes = target.PixelBytes == 3;
    const ptrdiff_t pixelBytes = threeBytes ? 3 : 4;
    const ptrdiff_t stride = target.Stride ? target.Stride : target.WindowWidth * pixelBytes;
    const int32_t visible = right - left;
    // Three-byte rows are blended one at a time in a four-byte copy, which the loops work on.
    std::vector<uint8_t> wideRow(threeBytes ? static_cast<size_t>(visible) * 4 : 0);
    const auto blendRow = [&](int32_t y, auto&& blend) {
        uint8_t* row = target.Buffer + (y - target.WindowTop) * stride + (left - target.WindowLeft) * pixelBytes;
        if (!threeBytes) {
            blend(row);
            return;
        }
        loops.Widen(row, wideRow.data(), visible);
        blend(wideRow.data());
        loops.Narrow3(wideRow.data(), row, visible);
    };
    // One pixel more than the row, for the zero-weighted tap that pads an odd count.
    std::vector<uint8_t> bgra(static_cast<size_t>(sourceWidth + 1) * 4);

    if (sourceWidth == target.Width && sourceHeight == target.Height) {
        for (int32_t y = top; y < bottom; ++y) {
            rows(y, bgra.data());
            blendRow(y, [&](uint8_t* row) { loops.BlendStraight(bgra.data() + size_t(left) * 4, row, visible); });
        }
        return;
    }

    const TAxisWeights across = AxisWeights(sourceWidth, target.Width);
    const TAxisWeights down = AxisWeights(sourceHeight, target.Height);
    // Only the source columns the window's outputs read are premultiplied.
    const int32_t sourceLeft = across.First[size_t(left)];
    const int32_t sourceRight = across.First[size_t(right - 1)] + across.Count[size_t(right - 1)];
    // One pixel more than the row, for the zero-weighted tap that pads an odd count.
    std::vector<uint16_t> premultiplied(loops.NarrowStraight ? 0 : static_cast<size_t>(sourceWidth + 1) * 4);
    const TPairedWeights paired = loops.NarrowPaired ? PairWeights(across, 4, sourceWidth) : TPairedWeights {};
    // Narrowed rows hold the window's columns only, starting at column `left`.
    TRowRing<uint16_t> ring(down, static_cast<size_t>(right - left) * 4);
    const auto narrow = [&](int32_t y, uint16_t* out) {
        rows(y, bgra.data());
        if (loops.NarrowStraight) {
            loops.NarrowStraight(bgra.data(), across, paired, left, right, out);
            return;
        }
        loops.Premultiply(bgra.data() + size_t(sourceLeft) * 4, premultiplied.data() + size_t(sourceLeft) * 4,
            sourceRight - sourceLeft);
        if (loops.NarrowPaired)
            loops.NarrowPaired(premultiplied.data(), across, paired, left, right, out);
        else
            loops.Narrow(premultiplied.data(), across, left, right, out);
    };
    std::vector<const uint16_t*> tapRows;
    for (int32_t y = top; y < bottom; ++y) {
        const int32_t first = down.First[size_t(y)];
        const int32_t count = down.Count[size_t(y)];
        ring.Ensure(first, count, narrow);
        tapRows.clear();
        for (int32_t k = 0; k < count; ++k)
            tapRows.push_back(ring.Row(first + k));
        blendRow(y, [&](uint8_t* row) {
            loops.Resolve(tapRows.data(), down.Weights.data() + down.Offset[size_t(y)], count, 0, visible, row);
        });
    }
}

uint64_t BlendWorkingBytes(int32_t sourceWidth, int32_t sourceHeight, const TBlendTarget& target)
{
    const uint64_t window = uint64_t(std::max(0, std::min(target.WindowWidth, target.Width)));
    const uint64_t sw = uint64_t(std::max(sourceWidth, 0));
    // The source row as four-byte pixels and premultiplied (one pixel more each), a four-byte
    // copy of a three-byte target row, and the resampling's ring, rows and tables over the window.
    return (sw + 1) * 4 + (sw + 1) * 8 + window * 4
        + ResampleWorkingBytes(sourceWidth, sourceHeight, target.Width, target.Height, 4);
}
