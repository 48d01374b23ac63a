// What scrubbing a streamed chunk costs. With 1, 10 and 100 known values,
// released to ten sessions in turn, one scrub_line of a 64 KiB message
// chunk of the first session against the floor of the same work, one find
// per known value over the same text; each iteration times both, taking
// turns at going first, and the ratio of their medians is printed. With no
// values, scrub_line against the copy of the chunk the scrubber hands back.

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "timing.h"

namespace {

using Json = nlohmann::ordered_json;
namespace secrets = corvane::agents::local_secrets;
using corvane::bench::median;
using corvane::bench::wall;

constexpr std::size_t chunk_bytes = 64 * 1024;
constexpr int session_count = 10;
constexpr int value_counts[] = {1, 10, 100};

// Words of an agent's answer, none of them a value.
std::string text() {
    std::string out;
    const std::string words = "the build finished; 3 tests ran in src/app and none failed. ";
    while (out.size() < chunk_bytes) out += words;
    out.resize(chunk_bytes);
    return out;
}

std::vector<std::string> values(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("RELEASED-" + std::to_string(i) + "-Zq7xW2vN9pLk");
    return out;
}

std::string session_of(int index) { return "bench-" + std::to_string(index % session_count); }

Json chunk(const std::string& body) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", body}}}};
}

// Milliseconds per call, one figure per iteration, by value count.
struct Figures {
    std::map<int, std::vector<double>> scrub;
    std::map<int, std::vector<double>> floor;
};

template <typename Work>
double millis(Work&& work) {
    const double started = wall();
    work();
    return (wall() - started) * 1e3;
}

void BM_ScrubLineAgainstFloor(benchmark::State& state, Figures& figures) {
    const int count = static_cast<int>(state.range(0));
    secrets::released::end_all();
    const auto known = values(count);
    for (int i = 0; i < count; ++i) secrets::released::add(session_of(i), known[static_cast<std::size_t>(i)]);
    const auto body = text();
    const auto line = chunk(body);
    const auto scrub = [&] { benchmark::DoNotOptimize(secrets::scrub_line(session_of(0), "update", line)); };
    const auto floor = [&] {
        for (const auto& value : known) benchmark::DoNotOptimize(body.find(value));
    };
    auto& ours = figures.scrub[count];
    auto& bare = figures.floor[count];
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            ours.push_back(millis(scrub));
            bare.push_back(millis(floor));
        } else {
            bare.push_back(millis(floor));
            ours.push_back(millis(scrub));
        }
        ours_first = !ours_first;
    }
    secrets::released::end_all();
    const double floor_ms = median(bare);
    state.counters["ratio"] = floor_ms > 0 ? median(ours) / floor_ms : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

void BM_ScrubLineNoValues(benchmark::State& state) {
    secrets::released::end_all();
    const auto line = chunk(text());
    for (auto _ : state) benchmark::DoNotOptimize(secrets::scrub_line("bench-0", "update", line));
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

}  // namespace

int main(int argc, char** argv) {
    // Every call allocates and frees chunk-sized strings: kept off mmap and
    // untrimmed, the heap does not decide which run is fast.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures figures;
    for (const int count : value_counts)
        benchmark::RegisterBenchmark("ScrubLineAgainstFloor", BM_ScrubLineAgainstFloor, std::ref(figures))
            ->Arg(count)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ScrubLineNoValues", BM_ScrubLineNoValues)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("CopyOfTheChunk", BM_CopyOfTheChunk)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [count, ours] : figures.scrub) {
        const double scrub_ms = median(ours);
        const double floor_ms = median(figures.floor[count]);
        std::printf("%3d known values in %d sessions, one session's 64 KiB chunk: scrub_line %.3f ms | one find per "
                    "known value %.3f ms | ratio %.2fx\n",
                    count, std::min(count, session_count), scrub_ms, floor_ms, floor_ms > 0 ? scrub_ms / floor_ms : 0.0);
    }
    return 0;
}
