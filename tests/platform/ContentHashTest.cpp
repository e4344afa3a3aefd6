#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include <gtest/gtest.h>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t KeyBytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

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

// Each tier the processor has: scalar, AES-NI (from the Sse2 tier), VAES (the Avx2 tier).
std::vector<TCpuTier> TiersHere()
{
    std::vector<TCpuTier> tiers = { TCpuTier::Scalar };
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

} // namespace

TEST(ContentHash, EveryTierAndEverySplitGivesTheSameValue)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    // Around the block (16) and stripe (256) sizes, and a start off every alignment.
    std::vector<size_t> sizes;
    for (size_t size = 0; size <= 300; ++size)
        sizes.push_back(size);
    for (const size_t size : { 511u, 512u, 513u, 4095u, 4096u, 4097u, 65536u + 17 })
        sizes.push_back(size);
    const std::vector<uint8_t> source = Noise(70000, 5);
    for (const size_t size : sizes) {
        const size_t start = size % 32;
        const uint8_t* data = source.data() + start;
        ForceCpuTier(TCpuTier::Scalar);
        const TContentHash scalar = ContentHash(data, size, key);
        for (const TCpuTier tier : TiersHere()) {
            ForceCpuTier(tier);
            EXPECT_EQ(Value(ContentHash(data, size, key)), Value(scalar)) << CpuTierName(tier) << " size " << size;
            // In pieces that cut blocks and stripes anywhere, and empty pieces (of no bytes at all).
            for (const size_t piece : { 1u, 7u, 16u, 255u, 300u }) {
                TContentHasher hasher(key);
                for (size_t at = 0; at < size; at += piece) {
                    hasher.Update(data + at, std::min(piece, size - at));
                    hasher.Update(nullptr, 0);
                }
                EXPECT_EQ(Value(hasher.Final()), Value(scalar))
                    << CpuTierName(tier) << " size " << size << " pieces of " << piece;
            }
        }
    }
}

TEST(ContentHash, EqualBytesGiveEqualValuesWhereverTheyLie)
{
    const TContentHashKey key(KeyBytes);
    const std::vector<uint8_t> bytes = Noise(1000, 9);
    std::vector<uint8_t> shifted(bytes.size() + 40);
    const TContentHash first = ContentHash(bytes.data(), bytes.size(), key);
    for (size_t offset = 0; offset < 40; ++offset) {
        std::copy(bytes.begin(), bytes.end(), shifted.begin() + static_cast<ptrdiff_t>(offset));
        EXPECT_EQ(Value(ContentHash(shifted.data() + offset, bytes.size(), key)), Value(first)) << offset;
    }
    // The process's key is drawn once.
    EXPECT_EQ(Value(ContentHash(bytes.data(), bytes.size())), Value(ContentHash(bytes.data(), bytes.size())));
}

TEST(ContentHash, EveryBitFlipAndEveryLengthGivesAnotherValue)
{
    TTierReset reset;
    const TContentHashKey key(KeyBytes);
    for (const TCpuTier tier : TiersHere()) {
        ForceCpuTier(tier);
        // Each single-bit flip of a message of two stripes and a part: every value differs from
        // the message's and from each other's.
        std::vector<uint8_t> bytes = Noise(600, 3);
        std::set<std::pair<uint64_t, uint64_t>> seen { Value(ContentHash(bytes.data(), bytes.size(), key)) };
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_TRUE(seen.insert(Value(ContentHash(bytes.data(), bytes.size(), key))).second)
                << CpuTierName(tier) << " bit " << bit;
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        // Zeros of every length: the padding of the last stripe must not make lengths equal.
        const std::vector<uint8_t> zeros(5000, 0);
        std::set<std::pair<uint64_t, uint64_t>> lengths;
        std::vector<size_t> sizes;
        for (size_t size = 0; size <= 300; ++size)
            sizes.push_back(size);
        for (const size_t size : { 511u, 512u, 513u, 4095u, 4096u, 4097u })
            sizes.push_back(size);
        for (const size_t size : sizes)
            EXPECT_TRUE(lengths.insert(Value(ContentHash(zeros.data(), size, key))).second)
                << CpuTierName(tier) << " zeros " << size;
        // Blocks that trade places, within a lane and between lanes.
        std::vector<uint8_t> swapped = Noise(4096, 4);
        const TContentHash before = ContentHash(swapped.data(), swapped.size(), key);
        for (const auto& [a, b] : { std::pair { 0, 16 }, std::pair { 0, 256 }, std::pair { 32, 4064 } }) {
            std::vector<uint8_t> other = swapped;
            std::swap_ranges(other.begin() + a, other.begin() + a + 16, other.begin() + b);
            EXPECT_NE(Value(ContentHash(other.data(), other.size(), key)), Value(before)) << a << " " << b;
        }
    }
}

TEST(ContentHash, AnotherKeyGivesAnotherValue)
{
    uint8_t otherBytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17 };
    const TContentHashKey key(KeyBytes);
    const TContentHashKey other(otherBytes);
    for (const size_t size : { 0u, 1u, 300u }) {
        const std::vector<uint8_t> bytes = Noise(size, 1);
        EXPECT_NE(Value(ContentHash(bytes.data(), size, key)), Value(ContentHash(bytes.data(), size, other))) << size;
        EXPECT_NE(Value(ContentHash(bytes.data(), size)), Value(ContentHash(bytes.data(), size, key))) << size;
    }
}
