// The strict reader on objects of many members: the time per member should
// stay flat as the object grows (it once searched the object on every
// insert, so 80,000 members took seconds).

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "json/reader.h"

namespace {

void BM_WideObject(benchmark::State& state) {
    const auto members = static_cast<std::size_t>(state.range(0));
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += fmt::format("{}\"{}\":1", i == 0 ? "" : ",", i);
    text += "}";
    for (auto _ : state) {
        auto parsed = corvane::json::parse(text);
        if (!parsed) state.SkipWithError("the object did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_WideObject)->RangeMultiplier(2)->Range(10'000, 80'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
