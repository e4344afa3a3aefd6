// Each routine that has a 256-bit form against the 128-bit form it would replace (native
// Release). tier_timing times the same work under Wine.
#include "bench/platform/TierWorkloads.h"
#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    static const std::vector<tierbench::TWorkload> workloads = tierbench::Workloads();
    for (const tierbench::TWorkload& work : workloads)
        for (const int form : { 0, 1 }) {
            const std::string name = work.Name + " / " + (form ? work.Wide : work.Narrow);
            benchmark::RegisterBenchmark(name.c_str(), [&work, form](benchmark::State& state) {
                if (form && !tierbench::HasWideForms()) {
                    state.SkipWithError("no 256-bit forms here");
                    return;
                }
                for (auto _ : state)
                    benchmark::DoNotOptimize(work.Run(form));
            })->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
