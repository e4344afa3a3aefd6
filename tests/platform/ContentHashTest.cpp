#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include <gtest/gtest.h>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t KeyBytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

constexpr TContentHashFamily Families[] = { TContentHashFamily::Aes, TContentHashFamily::Multiply };

const char* FamilyName(TContentHashFamily family)
{
    return family == TContentHashFamily::Aes ? "AES" : "multiply";
}

// The multiply family's block: the stripes between two scrambles of its accumulators.
constexpr size_t MultiplyBlock = TContentHasher::BlockStripes * TContentHasher::MultiplyStripe;

std::vector<uint8_t> Noise(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (uint8_t& value : bytes) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

std::pair<uint64_t, uint64_t> Value(const TContentHash& hash)
{
    return { hash.Low, hash.High };
}

// Each tier that picks another form of the family here: for the AES family the table (scalar),
// AES-NI (from the Sse2 tier) and VAES (the Avx2 tier); for the multiply family the portable
// form (scalar) and SSE2.
std::vector<TCpuTier> TiersHere(TContentHashFamily family)
{
    std::vector<TCpuTier> tiers = { TCpuTier::Scalar };
    ForceCpuTier(TCpuTier::Avx2);
    if (family == TContentHashFamily::Multiply) {
        if (CpuHas(TCpuTier::Sse2))
            tiers.push_back(TCpuTier::Sse2);
        return tiers;
    }
    ForceCpuTier(TCpuTier::Avx);
    if (CpuHasAes())
        tiers.push_back(TCpuTier::Avx);
    ForceCpuTier(TCpuTier::Avx2);
    if (CpuHasVaes())
        tiers.push_back(TCpuTier::Avx2);
    return tiers;
}

struct TTierReset {
    ~TTierReset() { ForceCpuTier(TCpuTier::Avx2); }
};

// Every length up to a little past the AES family's stripe, and around the edges of its stripes
// and of the multiply family's stripes and blocks.
std::vector<size_t> EdgeSizes()
{
    std::vector<size_t> sizes;
    for (size_t size = 0; size <= 300; ++size)
        sizes.push_back(size);
    for (const size_t size : { 511u, 512u, 513u, 4095u, 4096u, 4097u })
        sizes.push_back(size);
    for (const size_t blocks : { 1u, 2u })
        for (const size_t size : { blocks * MultiplyBlock - 1, blocks * MultiplyBlock, blocks * MultiplyBlock + 1 })
            sizes.push_back(size);
    return sizes;
}

} // namespace

TEST(ContentHash, EveryTierAndEverySplitGivesTheSameValue)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    // A start off every alignment.
    std::vector<size_t> sizes = EdgeSizes();
    sizes.push_back(65536 + 17);
    const std::vector<uint8_t> source = Noise(70000, 5);
    for (const TContentHashFamily family : Families)
        for (const size_t size : sizes) {
            const size_t start = size % 32;
            const uint8_t* data = source.data() + start;
            ForceCpuTier(TCpuTier::Scalar);
            const TContentHash scalar = ContentHash(data, size, key, family);
            for (const TCpuTier tier : TiersHere(family)) {
                ForceCpuTier(tier);
                EXPECT_EQ(Value(ContentHash(data, size, key, family)), Value(scalar))
                    << FamilyName(family) << " " << CpuTierName(tier) << " size " << size;
                // In pieces that cut words, blocks and stripes anywhere, and empty pieces (of no
                // bytes at all).
                for (const size_t piece : { 1u, 7u, 16u, 63u, 255u, 300u, 1601u }) {
                    TContentHasher hasher(key, family);
                    for (size_t at = 0; at < size; at += piece) {
                        hasher.Update(data + at, std::min(piece, size - at));
                        hasher.Update(nullptr, 0);
                    }
                    EXPECT_EQ(Value(hasher.Final()), Value(scalar))
                        << FamilyName(family) << " " << CpuTierName(tier) << " size " << size << " pieces of " << piece;
                }
            }
        }
}

TEST(ContentHash, EqualBytesGiveEqualValuesWhereverTheyLie)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    const std::vector<uint8_t> bytes = Noise(1000, 9);
    std::vector<uint8_t> shifted(bytes.size() + 40);
    for (const TContentHashFamily family : Families)
        for (const TCpuTier tier : TiersHere(family)) {
            ForceCpuTier(tier);
            const TContentHash first = ContentHash(bytes.data(), bytes.size(), key, family);
            for (size_t offset = 0; offset < 40; ++offset) {
                std::copy(bytes.begin(), bytes.end(), shifted.begin() + static_cast<ptrdiff_t>(offset));
                EXPECT_EQ(Value(ContentHash(shifted.data() + offset, bytes.size(), key, family)), Value(first))
                    << FamilyName(family) << " " << CpuTierName(tier) << " " << offset;
            }
        }
    // The process's key is drawn once.
    EXPECT_EQ(Value(ContentHash(bytes.data(), bytes.size())), Value(ContentHash(bytes.data(), bytes.size())));
}

TEST(ContentHash, TheTierPicksTheFamily)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    const std::vector<uint8_t> bytes = Noise(3000, 2);
    for (const TCpuTier tier : { TCpuTier::Scalar, TCpuTier::Sse2, TCpuTier::Sse41, TCpuTier::Avx, TCpuTier::Avx2 }) {
        ForceCpuTier(tier);
        const TContentHashFamily family = CpuHasAes() ? TContentHashFamily::Aes : TContentHashFamily::Multiply;
        EXPECT_EQ(ContentHashFamilyHere(), family) << CpuTierName(tier);
        EXPECT_EQ(TContentHasher(key).Family(), family) << CpuTierName(tier);
        EXPECT_EQ(Value(ContentHash(bytes.data(), bytes.size(), key)),
            Value(ContentHash(bytes.data(), bytes.size(), key, family)))
            << CpuTierName(tier);
    }
    // A hasher keeps the family it was made with when the tier changes under it.
    ForceCpuTier(TCpuTier::Scalar);
    TContentHasher hasher(key);
    hasher.Update(bytes.data(), 1000);
    ForceCpuTier(TCpuTier::Avx2);
    hasher.Update(bytes.data() + 1000, bytes.size() - 1000);
    EXPECT_EQ(Value(hasher.Final()), Value(ContentHash(bytes.data(), bytes.size(), key, TContentHashFamily::Multiply)));
    EXPECT_NE(Value(ContentHash(bytes.data(), bytes.size(), key, TContentHashFamily::Aes)),
        Value(ContentHash(bytes.data(), bytes.size(), key, TContentHashFamily::Multiply)));
}

TEST(ContentHash, EveryBitFlipAndEveryLengthGivesAnotherValue)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    for (const TContentHashFamily family : Families)
        for (const TCpuTier tier : TiersHere(family)) {
            ForceCpuTier(tier);
            const auto hash = [&](const std::vector<uint8_t>& bytes, size_t size) {
                return Value(ContentHash(bytes.data(), size, key, family));
            };
            // Each single-bit flip of a message of two AES stripes (nine multiply stripes) and a
            // part: every value differs from the message's and from each other's.
            std::vector<uint8_t> bytes = Noise(600, 3);
            std::set<std::pair<uint64_t, uint64_t>> seen { hash(bytes, bytes.size()) };
            for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
                bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                EXPECT_TRUE(seen.insert(hash(bytes, bytes.size())).second)
                    << FamilyName(family) << " " << CpuTierName(tier) << " bit " << bit;
                bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            // Zeros of every length: the padding of the last stripe must not make lengths equal.
            const std::vector<uint8_t> zeros(5000, 0);
            std::set<std::pair<uint64_t, uint64_t>> lengths;
            for (const size_t size : EdgeSizes())
                EXPECT_TRUE(lengths.insert(hash(zeros, size)).second)
                    << FamilyName(family) << " " << CpuTierName(tier) << " zeros " << size;
            // Runs that trade places: words of neighbouring lanes, blocks within a lane and
            // between lanes, multiply stripes at the same place of two blocks, and two whole
            // multiply blocks.
            const std::vector<uint8_t> original = Noise(4096, 4);
            struct TSwap {
                size_t A, B, Size;
            };
            for (const TSwap swap :
                { TSwap { 0, 8, 8 }, TSwap { 0, 16, 16 }, TSwap { 0, 256, 16 }, TSwap { 32, 4064, 16 },
                    TSwap { 64, 64 + MultiplyBlock, 64 }, TSwap { 0, MultiplyBlock, MultiplyBlock } }) {
                std::vector<uint8_t> other = original;
                std::swap_ranges(other.begin() + static_cast<ptrdiff_t>(swap.A),
                    other.begin() + static_cast<ptrdiff_t>(swap.A + swap.Size),
                    other.begin() + static_cast<ptrdiff_t>(swap.B));
                EXPECT_NE(hash(other, other.size()), hash(original, original.size()))
                    << FamilyName(family) << " " << CpuTierName(tier) << " " << swap.A << " " << swap.B;
            }
            // Equal stripes in one file: each place takes them differently.
            std::vector<uint8_t> repeated(2 * MultiplyBlock);
            const std::vector<uint8_t> stripe = Noise(256, 6);
            for (size_t at = 0; at < repeated.size(); ++at)
                repeated[at] = stripe[at % stripe.size()];
            std::vector<uint8_t> changed = repeated;
            std::swap_ranges(changed.begin(), changed.begin() + 64, changed.begin() + 128);
            EXPECT_NE(hash(changed, changed.size()), hash(repeated, repeated.size()))
                << FamilyName(family) << " " << CpuTierName(tier) << " repeated";
        }
}

TEST(ContentHash, AnotherKeyGivesAnotherValue)
{
    TTierReset reset;
    uint8_t otherBytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17 };
    const TContentHashKey key(KeyBytes);
    const TContentHashKey other(otherBytes);
    for (const TContentHashFamily family : Families)
        for (const size_t size : { 0u, 1u, 300u, 5000u }) {
            const std::vector<uint8_t> bytes = Noise(size, 1);
            EXPECT_NE(Value(ContentHash(bytes.data(), size, key, family)),
                Value(ContentHash(bytes.data(), size, other, family)))
                << FamilyName(family) << " " << size;
            EXPECT_NE(Value(ContentHash(bytes.data(), size, ProcessContentHashKey(), family)),
                Value(ContentHash(bytes.data(), size, key, family)))
                << FamilyName(family) << " " << size;
        }
}
