// What saving the capacity cache costs at its caps (18 accounts, each with
// 240 readings of 16 windows), against durable::write_atomic of the bytes
// that save writes. Full histories encode past 4 MiB, so the save trims a
// quarter of each history per round; each reading is encoded once and the
// rounds only drop samples, so the save should stay near the bare write.

#include "agents/capacity/capacity.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "durable/durable.h"
#include "support/core.h"

namespace {

namespace capacity = corvane::agents::capacity;

constexpr std::int64_t now = 1'700'000'000;

capacity::Ledger at_the_caps() {
    capacity::Limits windows;
    for (std::size_t i = 0; i < capacity::max_windows; ++i)
        windows.emplace(fmt::format("window_{:02}", i),
                        capacity::Window{.utilization = 42.5, .resets_at = std::int64_t{now + 3'600}, .at = now});
    capacity::Ledger ledger;
    for (std::size_t e = 0; e < capacity::max_entries; ++e) {
        auto& entry = ledger.entries[fmt::format("claude-agent/account-{:02}", e)];
        entry.identity = fmt::format("claude:{:064}", e);
        entry.snapshot.limits = windows;
        entry.snapshot.checked_at = now;
        entry.snapshot.state = capacity::Snapshot::State::ok;
        for (std::size_t s = 0; s < capacity::max_samples; ++s)
            entry.snapshot.history.push_back(
                capacity::Sample{.at = now - static_cast<std::int64_t>(capacity::max_samples - s) * 300, .limits = windows});
    }
    return ledger;
}

void BM_LedgerSaveAtTheCaps(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "agents" / "capacity.json";
    const auto ledger = at_the_caps();
    for (auto _ : state)
        if (!ledger.save(path)) state.SkipWithError("save failed");
}

void BM_DurableWriteOfTheSameBytes(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "capacity.json";
    const auto bytes = at_the_caps().encode();
    if (!bytes) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state)
        if (!corvane::durable::write_atomic(path, *bytes, corvane::durable::Private::yes))
            state.SkipWithError("write failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

BENCHMARK(BM_LedgerSaveAtTheCaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
