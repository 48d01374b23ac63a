// What the reply outbox's operations cost with 1,000 and 5,000 entries
// waiting, against durable::save of the same bytes: every change rewrites
// the whole file, so the save should dominate and the outbox's own work
// (serialising, finding the entry) stay small beside it. The flush is
// measured as its outbox part (the save, expiry and taking the due
// entries); its posts are network calls.
//
// The reply path (the input queue's result, the outbox entry, the queue's
// settle and the entry's removal) is measured bare and with the gate's
// questions asked first (what the queue holds of the request, whether the
// outbox already holds the reply), over 1,000 and 5,000 entries and inputs
// each; the end prints the gated path's cost over the bare one.
//
// The flush is measured again with the input queue's part: 1,000 entries it
// keeps beside 1,000 open inputs, against the same flush with none kept; the
// end prints the ratio, which is to stay within 1.3.

#include "agents/inbox/outbox/outbox.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/queue/refresh_store/refresh_store.h"
#include "durable/durable.h"
#include "support/core.h"

#include "in_turn.h"
#include "timing.h"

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

namespace queue = corvane::agents::refresh_store;

const queue::AgentProvenance reply_source{3, "https://corvane.example", 7};

queue::TurnOrigin asked(std::uint64_t request) {
    queue::TurnOrigin::Request r;
    r.request = request;
    r.attempt = "a";
    return queue::TurnOrigin{r};
}

queue::ReplyFact fact(std::uint64_t request) {
    queue::ReplyFact out;
    out.request = request;
    out.turn = 1;
    out.attempt = "a";
    out.text = std::string(400, 'r');
    out.stop_reason = "end_turn";
    return out;
}

// One queue and one outbox of `count` settled inputs and waiting entries, and
// the reply path through them.
struct ReplyRoad {
    corvane::support::TempDir folder{"corvane-bench"};
    Outbox box;
    queue::Store store;
    std::uint64_t request = 0;

    explicit ReplyRoad(std::int64_t count)
        : box{filled(folder.path() / "pending_replies.json", count)},
          store{queue::Store::load(folder.path() / "context_refresh.json")} {
        const auto seeded = store.commit([&](queue::Data& data) {
            for (std::int64_t i = 0; i < count; ++i) {
                queue::Input in;
                in.origin = asked(static_cast<std::uint64_t>(i) + 1'000'000);
                in.id = *queue::input_id(in.origin);
                in.sid = "s";
                in.custody_sid = "s";
                in.source = reply_source;
                in.state = queue::InputState::completed;
                queue::compact(in);
                data.inputs.push_back(std::move(in));
            }
        });
        if (!seeded) throw std::runtime_error(seeded.error());
    }

    // The round's input is taken and dispatched untimed; the time of its
    // result, its entry, its settle and the entry's removal is returned.
    double round(bool gated) {
        const auto origin = asked(++request);
        if (!store.accept("r", reply_source, {}, origin) || !store.receipt(reply_source, origin, "dispatched", "r"))
            throw std::runtime_error("the input was not taken");
        const auto reply = fact(request);
        const double start = corvane::bench::wall();
        if (!store.result(reply_source, "r", origin, reply, true)) throw std::runtime_error("the result was not saved");
        auto item = queue::reply_item("r", reply_source, reply);
        if (gated) {
            benchmark::DoNotOptimize(store.held_reply(reply_source, "r", reply));
            benchmark::DoNotOptimize(box.holds_reply(item));
        }
        const auto entry = box.push_in_flight(std::move(item), 2'000);
        if (!store.settle_reply(reply_source, "r", reply)) throw std::runtime_error("the reply was not settled");
        box.settle(entry, AttemptOutcome::posted(), 2'000);
        const double took = corvane::bench::wall() - start;
        static_cast<void>(store.prune({"s"}));
        return took;
    }
};

struct PathSums {
    double bare = 0;
    double gated = 0;
    double rounds = 0;
};
std::map<std::int64_t, PathSums> path_sums;

void BM_ReplyPathBareAndGated(benchmark::State& state) {
    ReplyRoad road{state.range(0)};
    auto& sums = path_sums[state.range(0)];
    bool gated_first = true;
    double bare = 0;
    double gated = 0;
    for (auto _ : state) {
        double with_gate = 0;
        double without = 0;
        corvane::bench::in_turn(
            gated_first, [&] { with_gate = road.round(true); }, [&] { without = road.round(false); });
        gated += with_gate;
        bare += without;
        state.SetIterationTime(with_gate + without);
    }
    sums.bare += bare;
    sums.gated += gated;
    sums.rounds += static_cast<double>(state.iterations());
    state.counters["ratio"] = bare > 0 ? gated / bare : 0.0;
}

// The flush's outbox part with the input queue's answer for the entries
// old enough to expire: 1,000 reply entries beside 1,000 open inputs awaiting
// them, all past their day (every one kept, the queue asked once for all), or
// all young (none asked about, none kept).
struct FlushRoad {
    static constexpr std::uint64_t now = 200'000;
    corvane::support::TempDir folder{"corvane-bench"};
    Outbox box;
    queue::Store store;

    FlushRoad(std::int64_t count, bool old)
        : box{Outbox::load(folder.path() / "pending_replies.json")},
          store{queue::Store::load(folder.path() / "context_refresh.json")} {
        const auto seeded = store.commit([&](queue::Data& data) {
            for (std::int64_t i = 0; i < count; ++i) {
                queue::Input in;
                in.origin = asked(static_cast<std::uint64_t>(i) + 1);
                in.id = *queue::input_id(in.origin);
                in.sid = "s";
                in.custody_sid = "s";
                in.source = reply_source;
                in.state = queue::InputState::awaiting_reply;
                in.reply = fact(static_cast<std::uint64_t>(i) + 1);
                data.inputs.push_back(std::move(in));
            }
        });
        if (!seeded) throw std::runtime_error(seeded.error());
        for (std::int64_t i = 0; i < count; ++i) {
            box.append(queue::reply_item("s", reply_source, fact(static_cast<std::uint64_t>(i) + 1)), old ? 0 : now);
            auto& entry = box.entries.back();
            entry.next_at = now + 1;
            entry.first_try = old ? 0 : now;
            entry.last_try = now;
        }
        box.saved();
    }

    double flush() {
        const double start = corvane::bench::wall();
        if (!box.save()) throw std::runtime_error("save failed");
        const auto candidates = box.expiring(now);
        const auto kept = store.needed_entries(candidates);
        benchmark::DoNotOptimize(box.expire(now, kept));
        benchmark::DoNotOptimize(box.take_due(now));
        const double took = corvane::bench::wall() - start;
        if (box.entries.size() != candidates.size() && !candidates.empty())
            throw std::runtime_error("a kept entry expired");
        return took;
    }
};

struct FlushSums {
    double kept = 0;
    double none = 0;
    double rounds = 0;
};
FlushSums flush_sums;

void BM_FlushKeptAndNoneKept(benchmark::State& state) {
    FlushRoad kept{state.range(0), true};
    FlushRoad none{state.range(0), false};
    bool kept_first = true;
    for (auto _ : state) {
        double with_kept = 0;
        double without = 0;
        corvane::bench::in_turn(
            kept_first, [&] { with_kept = kept.flush(); }, [&] { without = none.flush(); });
        flush_sums.kept += with_kept;
        flush_sums.none += without;
        flush_sums.rounds += 1;
        state.SetIterationTime(with_kept + without);
    }
    state.counters["ratio"] = flush_sums.none > 0 ? flush_sums.kept / flush_sums.none : 0.0;
}

BENCHMARK(BM_OutboxPush)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxSettleRetry)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutboxFlushPart)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableSaveOfTheSameBytes)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyPathBareAndGated)->Arg(1'000)->Arg(5'000)->Iterations(40)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushKeptAndNoneKept)->Arg(1'000)->Iterations(40)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nthe reply path with the gate's questions over the bare path:\n");
    for (const auto& [count, sums] : path_sums)
        std::printf("  %5lld entries and inputs: bare %.3f ms, gated %.3f ms a reply, ratio %.3fx\n",
                    static_cast<long long>(count), sums.rounds > 0 ? sums.bare / sums.rounds * 1e3 : 0.0,
                    sums.rounds > 0 ? sums.gated / sums.rounds * 1e3 : 0.0, sums.bare > 0 ? sums.gated / sums.bare : 0.0);
    if (flush_sums.rounds > 0)
        std::printf("\nthe flush with 1,000 kept entries beside 1,000 open inputs over one with none kept:\n"
                    "  kept %.3f ms, none kept %.3f ms a flush, ratio %.3fx\n",
                    flush_sums.kept / flush_sums.rounds * 1e3, flush_sums.none / flush_sums.rounds * 1e3,
                    flush_sums.none > 0 ? flush_sums.kept / flush_sums.none : 0.0);
    return 0;
}
