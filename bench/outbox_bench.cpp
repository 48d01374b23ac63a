// What the reply outbox's operations cost with 1,000 and 5,000 entries
// waiting, against durable::save of the same bytes: every change rewrites
// the whole file, so the save should dominate and the outbox's own work
// (serialising, finding the entry) stay small beside it. The flush is
// measured as its outbox part (the save, expiry and taking the due
// entries); its posts are network calls.

#include "agents/inbox/outbox/outbox.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "support/core.h"

namespace {

using corvane::agents::outbox::AttemptOutcome;
using corvane::agents::outbox::Outbox;
using Json = nlohmann::ordered_json;

Json reply(std::uint64_t request) {
    return Json{{"kind", "reply"},
                {"sid", "0b6f6c1e-3f0a-4a57-9d6e-2f1f4b7c9a10"},
                {"source", {{"ownership_epoch", 3}, {"origin", "https://corvane.example"}, {"owner", 7}}},
                {"request", request},
                {"turn", 1},
                {"text", std::string(400, 'r')},
                {"stop_reason", "end_turn"}};
}

Outbox filled(const std::filesystem::path& path, std::int64_t count) {
    auto box = Outbox::load(path);
    for (std::int64_t i = 0; i < count; ++i) box.append(reply(static_cast<std::uint64_t>(i)), 1'000);
    box.saved();
    return box;
}

void BM_OutboxPush(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    auto box = filled(folder.path() / "pending_replies.json", state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(box.push_in_flight(reply(1), 2'000));
        state.PauseTiming();
        box.entries.pop_back();
        state.ResumeTiming();
    }
}

void BM_OutboxSettleRetry(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    auto box = filled(folder.path() / "pending_replies.json", state.range(0));
    const auto middle = box.entries[box.entries.size() / 2].id;
    for (auto _ : state) box.settle(middle, AttemptOutcome::retry(), 2'000);
}

void BM_OutboxFlushPart(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    auto box = filled(folder.path() / "pending_replies.json", state.range(0));
    for (auto _ : state) {
        if (!box.save()) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(box.expire(2'000));
        benchmark::DoNotOptimize(box.take_due(2'000));
        state.PauseTiming();
        for (auto& entry : box.entries) entry.in_flight = false;
        state.ResumeTiming();
    }
}

void BM_DurableSaveOfTheSameBytes(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "pending_replies.json";
    const auto bytes = serialize(filled(path, state.range(0)));
    for (auto _ : state)
        if (!corvane::durable::save(path, bytes, corvane::durable::Private::yes)) state.SkipWithError("save failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_OutboxPush)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxSettleRetry)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxFlushPart)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableSaveOfTheSameBytes)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
