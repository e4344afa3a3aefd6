// The content hash, each form of both families, over a picture file's sizes (a small file, one that fits the L2
// cache, and the 23 MB of a 3840 x 2160 RGBA PNG), next to what it replaces: comparing the file
// with a kept copy of its bytes, which reads twice the memory.
#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Noise(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t seed = 1;
    for (uint8_t& value : bytes) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// Each form of each family: the tier picks the form, the family is given.
void Hash(benchmark::State& state, TContentHashFamily family, TCpuTier tier)
{
    ForceCpuTier(tier);
    const bool here = family == TContentHashFamily::Multiply
        ? CpuHas(tier)
        : !((tier >= TCpuTier::Sse2 && !CpuHasAes()) || (tier == TCpuTier::Avx2 && !CpuHasVaes()));
    if (!here) {
        state.SkipWithError("no such instructions here");
        ForceCpuTier(TCpuTier::Avx2);
        return;
    }
    const std::vector<uint8_t> bytes = Noise(static_cast<size_t>(state.range(0)));
    const TContentHashKey& key = ProcessContentHashKey();
    for (auto _ : state)
        benchmark::DoNotOptimize(ContentHash(bytes.data(), bytes.size(), key, family));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ForceCpuTier(TCpuTier::Avx2);
}

void CompareWithKeptCopy(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = Noise(static_cast<size_t>(state.range(0)));
    const std::vector<uint8_t> kept = bytes;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(bytes.data(), kept.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t Sizes[] = { 4096, 256 * 1024, 23 * 1000 * 1000 };

} // namespace

BENCHMARK_CAPTURE(Hash, table, TContentHashFamily::Aes, TCpuTier::Scalar)
    ->Arg(Sizes[0])
    ->Arg(Sizes[1])
    ->Arg(Sizes[2])
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Hash, aesni, TContentHashFamily::Aes, TCpuTier::Avx)
    ->Arg(Sizes[0])
    ->Arg(Sizes[1])
    ->Arg(Sizes[2])
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Hash, vaes, TContentHashFamily::Aes, TCpuTier::Avx2)
    ->Arg(Sizes[0])
    ->Arg(Sizes[1])
    ->Arg(Sizes[2])
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Hash, multiply_scalar, TContentHashFamily::Multiply, TCpuTier::Scalar)
    ->Arg(Sizes[0])
    ->Arg(Sizes[1])
    ->Arg(Sizes[2])
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Hash, multiply_sse2, TContentHashFamily::Multiply, TCpuTier::Sse2)
    ->Arg(Sizes[0])
    ->Arg(Sizes[1])
    ->Arg(Sizes[2])
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(CompareWithKeptCopy)->Arg(Sizes[0])->Arg(Sizes[1])->Arg(Sizes[2])->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
