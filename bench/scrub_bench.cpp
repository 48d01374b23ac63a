// What scrubbing a streamed chunk costs. With 50 released values, one
// scrub_line of a 64 KiB message chunk against the floor of the same work,
// one find per value over the same text; with none, against the copy of the
// chunk the scrubber hands back.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"

namespace {

using Json = nlohmann::ordered_json;
namespace secrets = corvane::agents::local_secrets;

constexpr std::size_t chunk_bytes = 64 * 1024;
constexpr int value_count = 50;

// Words of an agent's answer, none of them a value.
std::string text() {
    std::string out;
    const std::string words = "the build finished; 3 tests ran in src/app and none failed. ";
    while (out.size() < chunk_bytes) out += words;
    out.resize(chunk_bytes);
    return out;
}

std::vector<std::string> values() {
    std::vector<std::string> out;
    for (int i = 0; i < value_count; ++i) out.push_back("RELEASED-" + std::to_string(i) + "-Zq7xW2vN9pLk");
    return out;
}

Json chunk(const std::string& body) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", body}}}};
}

void BM_ScrubLine(benchmark::State& state) {
    secrets::released::end_all();
    if (state.range(0) != 0)
        for (const auto& value : values()) secrets::released::add("bench", value);
    const auto line = chunk(text());
    for (auto _ : state) benchmark::DoNotOptimize(secrets::scrub_line("bench", "update", line));
    secrets::released::end_all();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

void BM_OneFindPerValue(benchmark::State& state) {
    const auto body = text();
    const auto all = values();
    for (auto _ : state)
        for (const auto& value : all) benchmark::DoNotOptimize(body.find(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

void BM_CopyOfTheChunk(benchmark::State& state) {
    const auto line = chunk(text());
    for (auto _ : state) {
        Json copy = line;
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

BENCHMARK(BM_ScrubLine)->Arg(value_count)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneFindPerValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrubLine)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOfTheChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
