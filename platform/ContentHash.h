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
//
// Without AES-NI that table form would be ten times slower than comparing the bytes with a kept
// copy, so such processors (and a capped tier) hash with a second family, of multiplies: eight
// 64-bit accumulators take the input's 8-byte words in turn (word i goes to lane i mod 8); each
// word is XORed with its key word, its two 32-bit halves are multiplied into a 64-bit product
// that goes into its lane, and the word itself, its halves swapped, goes into the neighbouring
// lane, so that no word is lost where a product vanishes. The key words come from a secret of
// 256 bytes that each 64-byte stripe of a block of 25 takes from 8 bytes further on, so equal
// stripes at different places go in differently; after each block the accumulators are
// scrambled, so blocks do not commute either. At the end the length and the accumulators go
// through two chains of multiply-and-shift mixes, one for each half. Its guarantee is weaker than
// the AES family's: a difference chosen without the key comes through with a chance of about
// 2^-32 (its multiplies are 32 by 32 bits) where the AES family's is about 2^-113; enough
// against a file written ahead of time by someone who cannot see the key nor whether an attempt
// worked, nothing against anyone who can read the key. It runs two lanes per SSE2 instruction,
// or a portable form that gives the same value.
//
// The two families give different values for the same bytes, and which one a hasher uses is
// chosen when it is made, from the processor and the tier cap. A kept hash and the hash it is
// compared with come from the same process on the same tier, so from the same family; were the cap
// changed between the two (tests only), equal bytes would just look changed and be loaded again.
#include <cstddef>
#include <cstdint>

struct TContentHash {
    uint64_t Low = 0;
    uint64_t High = 0;
    bool operator==(const TContentHash&) const = default;
};

// The two families of hashes: AES rounds, or 32 by 32-bit multiplies where AES-NI is missing.
enum class TContentHashFamily : uint8_t { Aes, Multiply };

// The family hashes made now use: Aes when the AES instructions may run (CpuHasAes), else Multiply.
TContentHashFamily ContentHashFamilyHere();

// A key and what is made from it once: for the AES family the lanes' starting states and the
// final round keys, for the multiply family its secret, the accumulators' starting values, the
// words that scramble them after each block and those the end mixes in.
struct TContentHashKey {
    explicit TContentHashKey(const uint8_t (&key)[16]);

    alignas(32) uint8_t Lanes[16][16] {};
    alignas(16) uint8_t Final[16] {};

    alignas(16) uint8_t Secret[256] {};
    alignas(16) uint64_t Start[8] {};
    alignas(16) uint64_t Scramble[8] {};
    uint64_t Finish[4] {};
};

// The process's key: 16 random bytes from the system, drawn at the first use.
const TContentHashKey& ProcessContentHashKey();

// Hashes bytes that come in pieces of any size; the value is that of the pieces put together.
class TContentHasher {
public:
    explicit TContentHasher(const TContentHashKey& key = ProcessContentHashKey());
    TContentHasher(const TContentHashKey& key, TContentHashFamily family);

    void Update(const void* data, size_t size);
    // The hash of everything given to Update. The hasher is spent after it.
    TContentHash Final();

    TContentHashFamily Family() const { return m_family; }

    // The AES family.
    static constexpr size_t Lanes = 16;
    static constexpr size_t Stripe = Lanes * 16; // the bytes every lane takes one block of
    // The multiply family.
    static constexpr size_t MultiplyLanes = 8;
    static constexpr size_t MultiplyStripe = MultiplyLanes * 8; // the bytes every lane takes one word of
    static constexpr size_t SecretStep = 8; // how much further on in the secret each stripe starts
    static constexpr size_t BlockStripes = (sizeof TContentHashKey::Secret - MultiplyStripe) / SecretStep + 1;

private:
    size_t StripeSize() const { return m_family == TContentHashFamily::Aes ? Stripe : MultiplyStripe; }
    void Absorb(const uint8_t* data, size_t stripes);
    TContentHash FinalAes() const;
    TContentHash FinalMultiply() const;

    TContentHashKey m_key;
    TContentHashFamily m_family;
    alignas(32) uint8_t m_lanes[Lanes][16];
    alignas(16) uint64_t m_accumulators[MultiplyLanes];
    size_t m_stripeInBlock = 0; // of the multiply family's block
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

inline TContentHash ContentHash(const void* data, size_t size, const TContentHashKey& key, TContentHashFamily family)
{
    TContentHasher hasher(key, family);
    hasher.Update(data, size);
    return hasher.Final();
}
