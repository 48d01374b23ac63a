// One beat body with a full inventory (128 sessions, each holding requests)
// and a large setup report: building it member by member and writing it,
// against writing the same JSON already built. Building should cost little
// more than the copy of its members; a beat goes out every few seconds.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/runtime/inventory/inventory.h"
#include "machine/beat.h"

namespace {

using corvane::json::Value;
namespace inventory = corvane::agents::inventory;
namespace machine = corvane::machine;

// Builds the one fixed input that both benchmarks share. Nothing in it comes from a clock, a
// random source or the machine, so repeated calls pass on the same values and the two timings stay
// comparable.
machine::BeatFacts facts() {
    std::vector<inventory::Entry> entries;
    // Every third entry carries an agent id (0, 3, up to 129, so 44 of 130) and the rest leave it
    // empty, which puts both forms in the input. Each held list names 2000 + i twice, so a
    // repeated id is part of the input too.
    for (std::uint64_t i = 0; i < 130; ++i)
        entries.push_back(inventory::Entry{.agent = i % 3 == 0 ? std::optional<std::uint64_t>{i} : std::nullopt,
                                           .request = 1000 + i,
                                           .sid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i),
                                           .held = {2000 + i, 3000 + i, 2000 + i},
                                           .since = 1'700'000'000 + i,
                                           .state = corvane::agents::session::State::running});
    Value setup = Value::object();
    Value engines = Value::array();
    // Four engines with nine profiles each give 36 nested objects.
    for (int e = 0; e < 4; ++e) {
        Value profiles = Value::array();
        for (int p = 0; p < 9; ++p)
            profiles.push_back(Value{{"id", fmt::format("profile-{}", p)}, {"label", fmt::format("Account {}", p)},
                                     {"signed_in", true}, {"expires_at", 1'800'000'000 + p}});
        engines.push_back(Value{{"id", fmt::format("engine-{}", e)}, {"version", "1.2.3"}, {"profiles", profiles}});
    }
    setup["engines"] = engines;
    Value repositories = Value::array();
    for (int r = 0; r < 200; ++r)
        repositories.push_back(Value{{"repository", fmt::format("org/repo-{}", r)},
                                     {"path", fmt::format("/home/person/src/repo-{}", r)},
                                     {"status", "ready"},
                                     {"percent", 100}});
    setup["repositories"] = repositories;
    Value usage = Value::array();
    for (int u = 0; u < 36; ++u) usage.push_back(Value{{"engine", "codex"}, {"profile", u}, {"used", 0.5}});
    // The total is shifted as 1ULL because 1 << 40 would not fit an int; 1 << 30 still does.
    return machine::BeatFacts{.uid = "0d1c2b3a-0000-4000-8000-000000000000",
                              .status = machine::BeatStatus::online,
                              .headless = false,
                              .setup = setup,
                              .usage = usage,
                              .sessions = inventory::compose(std::move(entries)),
                              .focused = true,
                              .active = true,
                              .connected = true,
                              .disk = machine::DiskReading{.free_bytes = 1 << 30, .total_bytes = 1ULL << 40}};
}

// The facts are made once, before the loop, so their cost stays out of the timing.
void BM_BuildAndWriteBeat(benchmark::State& state) {
    const auto input = facts();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The built value is a temporary, so freeing it is timed along with building and dumping
        // it.
        const std::string text = machine::beat_body(input).dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Uses the last text's size for every iteration, which relies on the input staying unchanged
    // throughout the loop.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The baseline: the body is built before the loop, leaving only dump() and the string's release
// timed. The other benchmark's extra time per iteration is the cost of building.
void BM_WriteBuiltBeat(benchmark::State& state) {
    const Value built = machine::beat_body(facts());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = built.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_BuildAndWriteBeat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBuiltBeat)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
