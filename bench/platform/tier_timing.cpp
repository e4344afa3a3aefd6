// Each routine that has a 256-bit form against the 128-bit form it would replace, where the
// DLL runs: built for Windows, run under Wine (bench_tiers is the native Google Benchmark of the
// same work). The two forms run in turn, 15 times each after one warm-up; median and fastest in
// ms, and the wide form's median over the narrow one's. Then the host's side: a loop of SSE2 code
// built as the host's own would be, timed after each 256-bit form has run once, over its time
// after nothing (left with the upper halves dirty, SSE code after a routine ran 2.4 x slower).
//
//   tier_timing [TEXT]     (only the workloads whose name holds TEXT)
#include "bench/platform/TierWorkloads.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>

namespace {

constexpr int Runs = 15;

// Host code of the SSE era: sums of 16-byte blocks in the SSE encoding.
[[gnu::target("sse2"), gnu::noinline]] uint32_t HostLoop(const uint8_t* data, size_t size)
{
    __m128i sum = _mm_setzero_si128();
    for (int pass = 0; pass < 8; ++pass)
        for (size_t i = 0; i + 16 <= size; i += 16)
            sum = _mm_add_epi32(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), sum));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

double HostMs(const std::vector<uint8_t>& data, uint64_t& sink)
{
    const auto start = std::chrono::steady_clock::now();
    sink += HostLoop(data.data(), data.size());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Milliseconds(const tierbench::TWorkload& work, int form, uint64_t& sink)
{
    const auto start = std::chrono::steady_clock::now();
    sink += work.Run(form);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (!tierbench::HasWideForms()) {
        std::printf("this processor has no AVX2: nothing to compare\n");
        return 0;
    }
    uint64_t sink = 0;
    std::printf("%-44s %-8s %9s %9s   %-8s %9s %9s   %s\n", "work", "form", "median", "fastest", "form", "median",
        "fastest", "wide/narrow");
    for (const tierbench::TWorkload& work : tierbench::Workloads()) {
        if (argc > 1 && work.Name.find(argv[1]) == std::string::npos)
            continue;
        std::vector<double> ms[2];
        Milliseconds(work, 0, sink);
        Milliseconds(work, 1, sink);
        for (int i = 0; i < Runs; ++i)
            for (const int form : { 0, 1 })
                ms[form].push_back(Milliseconds(work, form, sink));
        for (auto& m : ms)
            std::sort(m.begin(), m.end());
        std::printf("%-44s %-8s %9.3f %9.3f   %-8s %9.3f %9.3f   %.2f\n", work.Name.c_str(), work.Narrow.c_str(),
            ms[0][Runs / 2], ms[0][0], work.Wide.c_str(), ms[1][Runs / 2], ms[1][0], ms[1][Runs / 2] / ms[0][Runs / 2]);
    }
    // The host's loop after nothing, then after each wide form once (medians of 15).
    const std::vector<uint8_t> hostData = tierbench::Noise(256 * 1024);
    const auto hostMedian = [&](const tierbench::TWorkload* before) {
        std::vector<double> ms;
        for (int i = 0; i < Runs; ++i) {
            if (before)
                sink += before->Run(1);
            ms.push_back(HostMs(hostData, sink));
        }
        std::sort(ms.begin(), ms.end());
        return ms[Runs / 2];
    };
    const double alone = hostMedian(nullptr);
    std::printf("\nhost SSE2 loop after nothing: %.3f ms\n", alone);
    for (const tierbench::TWorkload& work : tierbench::Workloads()) {
        if (argc > 1 && work.Name.find(argv[1]) == std::string::npos)
            continue;
        const double after = hostMedian(&work);
        std::printf("host SSE2 loop after %-44s %.3f ms  (%.2f x)\n", (work.Name + ", " + work.Wide).c_str(), after,
            after / alone);
    }
    std::printf("(%llu)\n", static_cast<unsigned long long>(sink & 1));
}
