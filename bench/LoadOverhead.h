#pragma once
// What the loader benchmarks share: the project's load of a file held in memory, timed against a
// format library's own decode of the same file, and a reporter that keeps each run's CPU time so
// that the overheads can be printed after the table.
#include "platform/Stream.h"
#include <benchmark/benchmark.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A fresh picture of the class for every load, as when the plugin is given another file.
template <class TImage> void LoadEachTime(benchmark::State& state, const std::vector<uint8_t>& file)
{
    for (auto _ : state) {
        TImage image;
        TBufferStream stream(file.data(), file.size());
        image.LoadFromStream(stream);
        benchmark::DoNotOptimize(image.Picture());
    }
}

// Collects each run's CPU time per iteration (the median's, with repetitions), by function name.
class TOverheadReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                times[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    std::map<std::string, double> times;
};
