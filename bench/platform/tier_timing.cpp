// Each routine that has a 256-bit form against the 128-bit form it would replace, where the
// DLL runs: built for Windows, run under Wine (bench_tiers is the native Google Benchmark of the
// same work). The two forms run in turn, 15 times each after one warm-up; median and fastest in
// ms, and the wide form's median over the narrow one's.
//
//   tier_timing [TEXT]     (only the workloads whose name holds TEXT)
#include "bench/platform/TierWorkloads.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int Runs = 15;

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
    std::printf("(%llu)\n", static_cast<unsigned long long>(sink & 1));
}
