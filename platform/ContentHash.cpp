#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include "platform/SystemRandom.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The AES field, GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t Times2(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

constexpr uint8_t Multiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b; b >>= 1, a = Times2(a))
        if (b & 1)
            product ^= a;
    return product;
}

constexpr uint8_t Inverse(uint8_t x)
{
    // x^254, which is x^-1 for every x but 0 (and 0 for 0, as the S-box wants).
    uint8_t result = 1;
    uint8_t power = x;
    for (int exponent = 254; exponent; exponent >>= 1, power = Multiply(power, power))
        if (exponent & 1)
            result = Multiply(result, power);
    return result;
}

constexpr uint8_t RotateLeft8(uint8_t x, int by)
{
    return static_cast<uint8_t>((x << by) | (x >> (8 - by)));
}

// One column of MixColumns applied to the S-box of byte x in row 0: 2·S, S, S, 3·S from row 0
// down, one row per byte of the word from its low end. The other rows are this rotated.
constexpr std::array<uint32_t, 256> MakeColumnTable()
{
    std::array<uint32_t, 256> table {};
    for (int x = 0; x < 256; ++x) {
        const uint8_t inverse = Inverse(static_cast<uint8_t>(x));
        const uint8_t s = inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^ RotateLeft8(inverse, 3)
            ^ RotateLeft8(inverse, 4) ^ 0x63;
        const uint8_t twice = Times2(s);
        table[x] = twice | (uint32_t { s } << 8) | (uint32_t { s } << 16) | (uint32_t(twice ^ s) << 24);
    }
    return table;
}

constexpr std::array<uint32_t, 256> ColumnTable = MakeColumnTable();

constexpr uint32_t RotateLeft32(uint32_t x, int by)
{
    return (x << by) | (x >> (32 - by));
}

// A 16-byte block as four little-endian words, one AES column each.
struct TBlock {
    uint32_t Words[4] {};

    static TBlock Load(const uint8_t* bytes)
    {
        TBlock block;
        for (int c = 0; c < 4; ++c)
            block.Words[c] = bytes[4 * c] | (uint32_t { bytes[4 * c + 1] } << 8) | (uint32_t { bytes[4 * c + 2] } << 16)
                | (uint32_t { bytes[4 * c + 3] } << 24);
        return block;
    }
    void Store(uint8_t* bytes) const
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                bytes[4 * c + r] = static_cast<uint8_t>(Words[c] >> (8 * r));
    }
    TBlock& operator^=(const TBlock& other)
    {
        for (int c = 0; c < 4; ++c)
            Words[c] ^= other.Words[c];
        return *this;
    }
};

// One AES encryption round as the AESENC instruction does it: ShiftRows, SubBytes, MixColumns,
// then the round key added.
TBlock Round(const TBlock& in, const TBlock& key)
{
    const auto byteAt = [&](int row, int column) { return (in.Words[column & 3] >> (8 * row)) & 0xFF; };
    TBlock out;
    for (int c = 0; c < 4; ++c)
        out.Words[c] = ColumnTable[byteAt(0, c)] ^ RotateLeft32(ColumnTable[byteAt(1, c + 1)], 8)
            ^ RotateLeft32(ColumnTable[byteAt(2, c + 2)], 16) ^ RotateLeft32(ColumnTable[byteAt(3, c + 3)], 24)
            ^ key.Words[c];
    return out;
}

// The round keys of the four rounds a lane runs after each block. Public: the secret is in the
// lanes' starting states. Distinct and without symmetry between their columns.
constexpr uint8_t RoundKeyBytes[4][16] = {
    { 0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E, 0x03, 0x70, 0x73, 0x44 },
    { 0xA4, 0x09, 0x38, 0x22, 0x29, 0x9F, 0x31, 0xD0, 0x08, 0x2E, 0xFA, 0x98, 0xEC, 0x4E, 0x6C, 0x89 },
    { 0x45, 0x28, 0x21, 0xE6, 0x38, 0xD0, 0x13, 0x77, 0xBE, 0x54, 0x66, 0xCF, 0x34, 0xE9, 0x0C, 0x6C },
    { 0xC0, 0xAC, 0x29, 0xB7, 0xC9, 0x7C, 0x50, 0xDD, 0x3F, 0x84, 0xD5, 0xB5, 0xB5, 0x47, 0x09, 0x17 },
};

TBlock FourRounds(TBlock block)
{
    for (const auto& key : RoundKeyBytes)
        block = Round(block, TBlock::Load(key));
    return block;
}

void AbsorbScalar(uint8_t (*lanes)[16], const uint8_t* data, size_t stripes)
{
    TBlock state[TContentHasher::Lanes];
    for (size_t j = 0; j < TContentHasher::Lanes; ++j)
        state[j] = TBlock::Load(lanes[j]);
    for (; stripes > 0; --stripes, data += TContentHasher::Stripe)
        for (size_t j = 0; j < TContentHasher::Lanes; ++j) {
            state[j] ^= TBlock::Load(data + 16 * j);
            state[j] = FourRounds(state[j]);
        }
    for (size_t j = 0; j < TContentHasher::Lanes; ++j)
        state[j].Store(lanes[j]);
}

#if defined(__i386__) || defined(__x86_64__)

// How far ahead of the lanes the bytes are asked for. A large file comes from main memory (or the
// shared cache), and the processor's own prefetch alone leaves the lanes waiting for it.
constexpr size_t PrefetchAhead = 8192;

// Asks for the cache lines of the stripe PrefetchAhead bytes on. Asking past the end of the bytes
// is harmless: the instruction never faults (the address is made as a number, since a pointer may
// not point there).
[[gnu::target("sse2")]] inline void PrefetchStripe(const uint8_t* data)
{
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(data) + PrefetchAhead;
    for (uintptr_t line = 0; line < TContentHasher::Stripe; line += 64)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
}

[[gnu::target("sse2,aes")]] void AbsorbAesNi(uint8_t (*lanes)[16], const uint8_t* data, size_t stripes)
{
    // (A lambda would not take this function's target.)
    const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[0]));
    const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[1]));
    const __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[2]));
    const __m128i k3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[3]));
    __m128i state[TContentHasher::Lanes];
    for (size_t j = 0; j < TContentHasher::Lanes; ++j)
        state[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[j]));
    for (; stripes > 0; --stripes, data += TContentHasher::Stripe) {
        PrefetchStripe(data);
        for (size_t j = 0; j < TContentHasher::Lanes; ++j) {
            __m128i x = _mm_xor_si128(state[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)));
            x = _mm_aesenc_si128(x, k0);
            x = _mm_aesenc_si128(x, k1);
            x = _mm_aesenc_si128(x, k2);
            state[j] = _mm_aesenc_si128(x, k3);
        }
    }
    for (size_t j = 0; j < TContentHasher::Lanes; ++j)
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[j]), state[j]);
}

// Two lanes per register: lanes 2k and 2k + 1 in the low and high halves, as the two blocks lie
// in memory.
[[gnu::target("avx2,aes,vaes")]] void AbsorbVaes(uint8_t (*lanes)[16], const uint8_t* data, size_t stripes)
{
    const __m256i k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[0])));
    const __m256i k1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[1])));
    const __m256i k2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[2])));
    const __m256i k3 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(RoundKeyBytes[3])));
    constexpr size_t Pairs = TContentHasher::Lanes / 2;
    __m256i state[Pairs];
    for (size_t k = 0; k < Pairs; ++k)
        state[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[2 * k]));
    for (; stripes > 0; --stripes, data += TContentHasher::Stripe) {
        PrefetchStripe(data);
        for (size_t k = 0; k < Pairs; ++k) {
            __m256i x = _mm256_xor_si256(state[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * k)));
            x = _mm256_aesenc_epi128(x, k0);
            x = _mm256_aesenc_epi128(x, k1);
            x = _mm256_aesenc_epi128(x, k2);
            state[k] = _mm256_aesenc_epi128(x, k3);
        }
    }
    for (size_t k = 0; k < Pairs; ++k)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2 * k]), state[k]);
    _mm256_zeroupper();
}

#endif

void AbsorbStripes(uint8_t (*lanes)[16], const uint8_t* data, size_t stripes)
{
    if (stripes == 0)
        return;
#if defined(__i386__) || defined(__x86_64__)
    if (CpuHasVaes())
        return AbsorbVaes(lanes, data, stripes);
    if (CpuHasAes())
        return AbsorbAesNi(lanes, data, stripes);
#endif
    AbsorbScalar(lanes, data, stripes);
}

// The multiply family.

constexpr size_t MultiplyLanes = TContentHasher::MultiplyLanes;
constexpr size_t MultiplyStripe = TContentHasher::MultiplyStripe;
constexpr size_t BlockStripes = TContentHasher::BlockStripes;
constexpr size_t SecretStep = TContentHasher::SecretStep;

// Odd, so multiplying by it loses nothing; the golden ratio's first 32 bits.
constexpr uint32_t ScrambleFactor = 0x9E3779B1u;

uint64_t Load64(const uint8_t* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word); // little-endian, as on every processor this is built for
    return word;
}

constexpr uint64_t SwapHalves(uint64_t word)
{
    return (word << 32) | (word >> 32);
}

// One word into its lane and its neighbour's: the product of its keyed halves into its own, the
// word itself, halves swapped, into lane j ^ 1.
inline void AccumulateWord(uint64_t (&accumulators)[MultiplyLanes], size_t j, uint64_t word, uint64_t secret)
{
    const uint64_t keyed = word ^ secret;
    accumulators[j] += uint64_t { static_cast<uint32_t>(keyed) } * static_cast<uint32_t>(keyed >> 32);
    accumulators[j ^ 1] += SwapHalves(word);
}

// After each block: the high bits folded down, the key words XORed in and a multiply spreading the
// low bits up, every step one-to-one.
inline uint64_t ScrambleWord(uint64_t accumulator, uint64_t key)
{
    accumulator ^= accumulator >> 47;
    accumulator ^= key;
    return accumulator * ScrambleFactor;
}

// The stripes in blocks: stripe n of a block takes the secret from byte n * SecretStep on, and a
// full block scrambles the accumulators. `stripeInBlock` carries where the block stands from one
// call to the next.
void AbsorbMultiplyScalar(
    uint64_t* state, size_t& stripeInBlock, const TContentHashKey& key, const uint8_t* data, size_t stripes)
{
    uint64_t accumulators[MultiplyLanes];
    std::memcpy(accumulators, state, sizeof accumulators);
    while (stripes > 0) {
        const size_t run = std::min(stripes, BlockStripes - stripeInBlock);
        for (size_t n = stripeInBlock; n < stripeInBlock + run; ++n, data += MultiplyStripe) {
            const uint8_t* secret = key.Secret + n * SecretStep;
            for (size_t j = 0; j < MultiplyLanes; ++j)
                AccumulateWord(accumulators, j, Load64(data + 8 * j), Load64(secret + 8 * j));
        }
        stripes -= run;
        stripeInBlock += run;
        if (stripeInBlock == BlockStripes) {
            for (size_t j = 0; j < MultiplyLanes; ++j)
                accumulators[j] = ScrambleWord(accumulators[j], key.Scramble[j]);
            stripeInBlock = 0;
        }
    }
    std::memcpy(state, accumulators, sizeof accumulators);
}

#if defined(__i386__) || defined(__x86_64__)

// Lanes 2k and 2k + 1 in the low and high halves of register k, as their words lie in memory.
[[gnu::target("sse2")]] void AbsorbMultiplySse2(
    uint64_t* state, size_t& stripeInBlock, const TContentHashKey& key, const uint8_t* data, size_t stripes)
{
    constexpr size_t Registers = MultiplyLanes / 2;
    __m128i accumulators[Registers];
    for (size_t k = 0; k < Registers; ++k)
        accumulators[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 2 * k));
    const __m128i factor = _mm_set1_epi32(static_cast<int>(ScrambleFactor));
    while (stripes > 0) {
        const size_t run = std::min(stripes, BlockStripes - stripeInBlock);
        for (size_t n = stripeInBlock; n < stripeInBlock + run; ++n, data += MultiplyStripe) {
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(data) + PrefetchAhead), _MM_HINT_T0);
            const uint8_t* secret = key.Secret + n * SecretStep;
            for (size_t k = 0; k < Registers; ++k) {
                const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k));
                const __m128i keyed
                    = _mm_xor_si128(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret + 16 * k)));
                // Each lane's high half brought down beside its low half, which the multiply takes.
                const __m128i product = _mm_mul_epu32(keyed, _mm_shuffle_epi32(keyed, _MM_SHUFFLE(3, 3, 1, 1)));
                // The two words with their halves swapped and each in the other's lane.
                const __m128i swapped = _mm_shuffle_epi32(words, _MM_SHUFFLE(0, 1, 2, 3));
                accumulators[k] = _mm_add_epi64(accumulators[k], _mm_add_epi64(product, swapped));
            }
        }
        stripes -= run;
        stripeInBlock += run;
        if (stripeInBlock == BlockStripes) {
            for (size_t k = 0; k < Registers; ++k) {
                __m128i x = accumulators[k];
                x = _mm_xor_si128(x, _mm_srli_epi64(x, 47));
                x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.Scramble + 2 * k)));
                // A 64 by 32-bit multiply: the low half's product, and the high half's moved up.
                const __m128i low = _mm_mul_epu32(x, factor);
                const __m128i high = _mm_mul_epu32(_mm_srli_epi64(x, 32), factor);
                accumulators[k] = _mm_add_epi64(low, _mm_slli_epi64(high, 32));
            }
            stripeInBlock = 0;
        }
    }
    for (size_t k = 0; k < Registers; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 2 * k), accumulators[k]);
}

#endif

void AbsorbMultiply(
    uint64_t* state, size_t& stripeInBlock, const TContentHashKey& key, const uint8_t* data, size_t stripes)
{
    if (stripes == 0)
        return;
#if defined(__i386__) || defined(__x86_64__)
    if (CpuHas(TCpuTier::Sse2))
        return AbsorbMultiplySse2(state, stripeInBlock, key, data, stripes);
#endif
    AbsorbMultiplyScalar(state, stripeInBlock, key, data, stripes);
}

// The end's mixes: a shift folding the high bits down and an odd multiply spreading them up, three
// times; one-to-one, and every input bit reaches every output bit. The two halves of the hash
// use different factors.
constexpr uint64_t Mix(uint64_t x, uint64_t factor1, uint64_t factor2)
{
    x ^= x >> 32;
    x *= factor1;
    x ^= x >> 29;
    x *= factor2;
    x ^= x >> 32;
    return x;
}

// The fractional parts of the square roots of 2, 3, 5 and 7, made odd.
constexpr uint64_t LowFactors[2] = { 0x6A09E667F3BCC909u, 0xBB67AE8584CAA73Bu };
constexpr uint64_t HighFactors[2] = { 0x3C6EF372FE94F82Bu, 0xA54FF53A5F1D36F1u };

uint64_t MixLow(uint64_t x)
{
    return Mix(x, LowFactors[0], LowFactors[1]);
}

uint64_t MixHigh(uint64_t x)
{
    return Mix(x, HighFactors[0], HighFactors[1]);
}

// Eight rounds from the key with a number in its first word: distinct, unrelated-looking blocks,
// each as secret as the key.
TBlock FromKey(const uint8_t (&key)[16], uint32_t number)
{
    TBlock block = TBlock::Load(key);
    block.Words[0] ^= number;
    return FourRounds(FourRounds(block));
}

} // namespace

TContentHashKey::TContentHashKey(const uint8_t (&key)[16])
{
    for (size_t j = 0; j < TContentHasher::Lanes; ++j)
        FromKey(key, static_cast<uint32_t>(j + 1)).Store(Lanes[j]);
    FromKey(key, TContentHasher::Lanes + 1).Store(Final);
    // The multiply family's words, from the numbers after those.
    uint32_t number = TContentHasher::Lanes + 2;
    const auto fill = [&](void* words, size_t size) {
        for (size_t at = 0; at < size; at += 16) {
            uint8_t block[16];
            FromKey(key, number++).Store(block);
            std::memcpy(static_cast<uint8_t*>(words) + at, block, 16);
        }
    };
    fill(Secret, sizeof Secret);
    fill(Start, sizeof Start);
    fill(Scramble, sizeof Scramble);
    fill(Finish, sizeof Finish);
}

TContentHashFamily ContentHashFamilyHere()
{
    return CpuHasAes() ? TContentHashFamily::Aes : TContentHashFamily::Multiply;
}

const TContentHashKey& ProcessContentHashKey()
{
    static const TContentHashKey key = [] {
        uint8_t bytes[16] {};
        if (!SystemRandomBytes(bytes, sizeof bytes)) {
            // No generator: the clock's ticks and where the stack lies, weaker but still unknown
            // to whoever writes the file ahead of time.
            const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            const auto place = reinterpret_cast<uintptr_t>(&bytes);
            std::memcpy(bytes, &ticks, sizeof ticks);
            std::memcpy(bytes + 8, &place, sizeof place);
        }
        return TContentHashKey(bytes);
    }();
    return key;
}

TContentHasher::TContentHasher(const TContentHashKey& key)
    : TContentHasher(key, ContentHashFamilyHere())
{
}

TContentHasher::TContentHasher(const TContentHashKey& key, TContentHashFamily family)
    : m_key(key)
    , m_family(family)
{
    std::memcpy(m_lanes, key.Lanes, sizeof m_lanes);
    std::memcpy(m_accumulators, key.Start, sizeof m_accumulators);
}

void TContentHasher::Absorb(const uint8_t* data, size_t stripes)
{
    if (m_family == TContentHashFamily::Aes)
        AbsorbStripes(m_lanes, data, stripes);
    else
        AbsorbMultiply(m_accumulators, m_stripeInBlock, m_key, data, stripes);
}

void TContentHasher::Update(const void* data, size_t size)
{
    if (size == 0)
        return; // `data` may be null
    auto bytes = static_cast<const uint8_t*>(data);
    const size_t stripe = StripeSize();
    m_length += size;
    if (m_pendingSize > 0) {
        const size_t taken = std::min(size, stripe - m_pendingSize);
        std::memcpy(m_pending + m_pendingSize, bytes, taken);
        m_pendingSize += taken;
        bytes += taken;
        size -= taken;
        if (m_pendingSize < stripe)
            return;
        Absorb(m_pending, 1);
        m_pendingSize = 0;
    }
    const size_t stripes = size / stripe;
    Absorb(bytes, stripes);
    bytes += stripes * stripe;
    size -= stripes * stripe;
    if (size > 0) {
        std::memcpy(m_pending, bytes, size);
        m_pendingSize = size;
    }
}

TContentHash TContentHasher::Final()
{
    // The last stripe is filled up with zeros; the length, added below, tells such zeros apart
    // from the file's own.
    if (m_pendingSize > 0) {
        const size_t stripe = StripeSize();
        std::memset(m_pending + m_pendingSize, 0, stripe - m_pendingSize);
        Absorb(m_pending, 1);
        m_pendingSize = 0;
    }
    return m_family == TContentHashFamily::Aes ? FinalAes() : FinalMultiply();
}

TContentHash TContentHasher::FinalAes() const
{
    TBlock folded = TBlock::Load(m_lanes[0]);
    for (size_t j = 1; j < Lanes; ++j) {
        folded ^= TBlock::Load(m_lanes[j]);
        folded = FourRounds(folded);
    }
    TBlock length;
    length.Words[0] = static_cast<uint32_t>(m_length);
    length.Words[1] = static_cast<uint32_t>(m_length >> 32);
    folded ^= length;
    folded = FourRounds(folded);
    const TBlock finalKey = TBlock::Load(m_key.Final);
    folded ^= finalKey;
    folded = FourRounds(FourRounds(folded));
    folded ^= finalKey;
    return { folded.Words[0] | (uint64_t { folded.Words[1] } << 32),
        folded.Words[2] | (uint64_t { folded.Words[3] } << 32) };
}

// Two chains from the length through every accumulator, each step one-to-one in the accumulator
// it takes, so a difference in any one accumulator changes both halves; the low half takes them
// in order, the high half backwards with their halves swapped, each with its own mixes and key
// words.
TContentHash TContentHasher::FinalMultiply() const
{
    uint64_t low = m_key.Finish[0] ^ m_length;
    uint64_t high = m_key.Finish[1] ^ SwapHalves(m_length);
    for (size_t j = 0; j < MultiplyLanes; ++j) {
        low = MixLow(low + m_accumulators[j]);
        high = MixHigh(high + SwapHalves(m_accumulators[MultiplyLanes - 1 - j]));
    }
    return { MixLow(low ^ m_key.Finish[2]), MixHigh(high ^ m_key.Finish[3]) };
}
