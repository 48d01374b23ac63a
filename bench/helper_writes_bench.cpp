// One approved action's two ledger saves (marked running, then answered)
// with 2,000 entries on file, against write_atomic of the same bytes. The
// ledger's own cost is finding the entry, pruning and serialising; the
// flushes dominate both. Both times and their ratio come from one run.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/google/helper_writes/actions_ledger.h"
#include "durable/durable.h"
#include "support/core.h"

namespace {

namespace writes = corvane::agents::helper_writes;
namespace durable = corvane::durable;
using Clock = std::chrono::steady_clock;

// Each entry is stamped with this same instant and each save is given it too, so entries never age
// between iterations.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::string_view origin = "https://api.example.com";

// Ids run from 1 through ledger_most, each already answered, so the timed loop starts with the
// ledger at its limit.
writes::Ledger full_ledger() {
    writes::Ledger ledger;
    for (std::uint64_t id = 1; id <= writes::ledger_most; ++id)
        ledger.set_answer(id, origin, 42, now,
                          fmt::format(R"({{"id":{},"ok":true,"result":{{"id":"m-{}","thread_id":"t-{}"}}}})", id, id, id));
    return ledger;
}

void BM_MarkAndAnswerInAFullLedger(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "actions.json";
    auto ledger = full_ledger();
    double ours = 0;
    double bare = 0;
    // Starts above the 2,000 seeded ids and goes up by one a round, so 50 rounds use 10,000 to
    // 10,049 and each marks an id not yet on file.
    std::uint64_t id = 10'000;
    for (auto _ : state) {
        auto started = Clock::now();
        ledger.mark_running(id, origin, 42, now);
        if (!writes::save_ledger(path, ledger, now)) state.SkipWithError("ledger save failed");
        auto took = Clock::now() - started;
        // Taken after the clock was read, so this extra serialising is not charged to the ledger,
        // and before set_answer changes what the first save wrote.
        const auto marked_bytes = ledger.to_bytes();
        started = Clock::now();
        ledger.set_answer(id, origin, 42, now, R"({"id":1,"ok":true,"result":{"id":"m"}})");
        if (!writes::save_ledger(path, ledger, now)) state.SkipWithError("ledger save failed");
        took += Clock::now() - started;
        const auto answered_bytes = ledger.to_bytes();
        const auto bare_started = Clock::now();
        // The floor writes the same two documents to the same path in the same order, with the
        // serialising already done.
        benchmark::DoNotOptimize(durable::write_atomic(path, marked_bytes, durable::Private::yes));
        benchmark::DoNotOptimize(durable::write_atomic(path, answered_bytes, durable::Private::yes));
        const auto bare_took = Clock::now() - bare_started;
        ours += std::chrono::duration<double, std::milli>(took).count();
        bare += std::chrono::duration<double, std::milli>(bare_took).count();
        // Manual time is given in seconds, while the two sums above are in milliseconds.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ++id;
    }
    const auto average = benchmark::Counter::kAvgIterations;
    // kAvgIterations divides the sum by the iterations: 200 ms over 50 rounds shows as 4.
    state.counters["ledger_ms"] = benchmark::Counter(ours, average);
    state.counters["bare_ms"] = benchmark::Counter(bare, average);
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_MarkAndAnswerInAFullLedger)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
