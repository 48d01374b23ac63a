#pragma once

// Runs the binary's benchmarks, then prints each measured one against its
// bare floor as a ratio of real time per iteration.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvane::bench {

// (measured benchmark's name, its floor's name), as Google Benchmark names
// runs ("BM_IndexSave/10000").
using RatioPair = std::pair<const char*, const char*>;

// Keeps each run's real time per iteration, in nanoseconds, by name.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

private:
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
};

// The body of the binary's main.
inline int run_with_ratios(int argc, char** argv, std::span<const RatioPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    std::printf("\n%-22s %14s %14s %8s\n", "", "ns", "bare ns", "ratio");
    for (const auto& [measured, bare] : pairs) {
        const auto one = recorder.times.find(measured);
        const auto floor = recorder.times.find(bare);
        if (one == recorder.times.end() || floor == recorder.times.end() || floor->second <= 0) continue;
        std::printf("%-22s %14.0f %14.0f %8.2f\n", measured, one->second, floor->second, one->second / floor->second);
    }
    return 0;
}

}  // namespace corvane::bench
