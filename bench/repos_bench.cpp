// What a folder-record commit costs over writing the same bytes: the commit
// copies the whole record, runs the change, serializes and saves, so the
// ratio of the two is the copy and serialization on top of the durable
// write. The record holds 300 keys of three folders each.

#include "agents/disk/repos/repos.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "support/core.h"

#include <chrono>
#include <expected>
#include <string>

namespace {

namespace repos = corvane::agents::repos;

repos::Repos record_of(std::size_t keys) {
    repos::Repos record;
    for (std::size_t i = 0; i < keys; ++i)
        static_cast<void>(record.replace_at(fmt::format("owned-agent:{{\"agent\":{}}}", i),
                                            {fmt::format("/home/me/work/project-{}", i),
                                             fmt::format("/home/me/work/project-{}/docs", i),
                                             fmt::format("/home/me/shared/lib-{}", i)},
                                            1'700'000'000 + i));
    return record;
}

void BM_ReposCommit(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto file = folder.path() / "agents" / "repos.json";
    auto record = record_of(static_cast<std::size_t>(state.range(0)));
    std::uint64_t now = 1'800'000'000;
    for (auto _ : state) {
        auto done = record.commit(file, [&](repos::Repos& copy) -> std::expected<repos::RepoEntry, std::string> {
            return copy.touch_at("/home/me/work/project-0", ++now);
        });
        if (!done) state.SkipWithError("commit failed");
    }
}

void BM_DurableSaveOfTheSameBytes(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto file = folder.path() / "agents" / "repos.json";
    const auto record = record_of(static_cast<std::size_t>(state.range(0)));
    if (!record.save(file)) state.SkipWithError("first save failed");
    const std::string bytes = record.to_json().dump(2);
    for (auto _ : state) {
        if (!corvane::durable::save(file, bytes, corvane::durable::Private::no)) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Both in turn on one file, so the counter "ratio" is commit time over save
// time under the same conditions.
void BM_CommitOverSave(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto file = folder.path() / "agents" / "repos.json";
    auto record = record_of(static_cast<std::size_t>(state.range(0)));
    std::uint64_t now = 1'800'000'000;
    Clock::duration committing{};
    Clock::duration saving{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto done = record.commit(file, [&](repos::Repos& copy) -> std::expected<repos::RepoEntry, std::string> {
            return copy.touch_at("/home/me/work/project-0", ++now);
        });
        const auto committed = Clock::now();
        const std::string bytes = record.to_json().dump(2);
        const auto serialized = Clock::now();
        auto saved = corvane::durable::save(file, bytes, corvane::durable::Private::no);
        const auto end = Clock::now();
        if (!done || !saved) state.SkipWithError("write failed");
        committing += committed - start;
        saving += end - serialized;
    }
    if (saving.count() > 0)
        state.counters["ratio"] = static_cast<double>(committing.count()) / static_cast<double>(saving.count());
}

BENCHMARK(BM_ReposCommit)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DurableSaveOfTheSameBytes)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitOverSave)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
