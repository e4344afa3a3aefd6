#pragma once
// A 128-bit hash of a run of bytes, keyed with a secret, for telling whether a file's bytes are
// still those of an earlier read without keeping a copy of them.
//
// Sixteen lanes of 128 bits take the input's 16-byte blocks in turn (block i goes to lane
// i mod 16); each lane adds its block into its state and runs four AES rounds over it, so a
// difference in one block has gone through four rounds before the lane takes its next block,
// where another block would have to cancel it (the best known bound on any given difference
// coming through four AES rounds from an unknown state is about 2^-113; a MAC of the same
// build, Pelican, rests on it). The lanes' states start from the key; at the end the last
// stripe is filled up with zeros, the lanes are folded into one state through four more rounds
// each, the length goes in through four rounds and the key through eight. The key is drawn at
// random once per process, so nobody can make two files with equal hashes without reading it
// out of the process. The lanes are independent, so the AES instructions (on 128-bit registers,
// or two lanes per instruction on 256-bit ones) keep up with the memory the bytes come from; a
// table form without them gives the same value.
#include <cstddef>
#include <cstdint>

struct TContentHash {
    uint64_t Low = 0;
    uint64_t High = 0;
    bool operator==(const TContentHash&) const = default;
};

// A key and what is made from it once: the lanes' starting states and the final round keys.
struct TContentHashKey {
    explicit TContentHashKey(const uint8_t (&key)[16]);

    alignas(32) uint8_t Lanes[16][16] {};
    alignas(16) uint8_t Final[16] {};
};

// The process's key: 16 random bytes from the system, drawn at the first use.
const TContentHashKey& ProcessContentHashKey();

// Hashes bytes that come in pieces of any size; the value is that of the pieces put together.
class TContentHasher {
public:
    explicit TContentHasher(const TContentHashKey& key = ProcessContentHashKey());

    void Update(const void* data, size_t size);
    // The hash of everything given to Update. The hasher is spent after it.
    TContentHash Final();

    static constexpr size_t Lanes = 16;
    static constexpr size_t Stripe = Lanes * 16; // the bytes every lane takes one block of

private:
    alignas(32) uint8_t m_lanes[Lanes][16];
    alignas(16) uint8_t m_final[16];
    uint8_t m_pending[Stripe];
    size_t m_pendingSize = 0;
    uint64_t m_length = 0;
};

inline TContentHash ContentHash(const void* data, size_t size, const TContentHashKey& key = ProcessContentHashKey())
{
    TContentHasher hasher(key);
    hasher.Update(data, size);
    return hasher.Final();
}
