// What restart recovery's start-up steps cost over a large queue (1,000
// index rows, 2,000 saved inputs): loading the queue, settling exhausted
// inputs, classification (one whole-file write per new recovery operation)
// and pruning, against one bare refresh_store::atomic_write of the final
// bytes per write those steps made. And what one refresh tick plus one
// recovery tick cost with 100 live sessions, against a bare Store::prune of
// the same queue.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/init/states.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/init/states.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/recording_sink.h"

namespace {

namespace fs = std::filesystem;
namespace agents = corvane::agents;
using namespace agents::refresh_store;
using Clock = std::chrono::steady_clock;

// The default count of index_of and also the switch for its failed sessions. With inputs_per_row
// it gives 1,000 * 2 = 2,000 queued inputs.
constexpr std::size_t rows = 1'000;
constexpr std::size_t inputs_per_row = 2;
constexpr std::size_t ended_every = 10;  // one session in ten ended with work saved

// Shared by the index entries, the queued inputs and the test sessions, and its origin also sets
// up the AuthState, so all of them name the same source.
const AgentProvenance source{3, "https://corvane.test", 7};

// Passes each rename on to the real file layer and counts it. An atomic write puts its file in
// place with one rename, so the count stands for the whole-file writes made through this object.
class CountingOps final : public corvane::durable::FileOps {
public:
    int rename(const fs::path& from, const fs::path& to) override {
        ++renames;
        return FileOps::rename(from, to);
    }
    std::atomic<std::uint64_t> renames{0};
};

// Builds sessions s0000, s0001 and so on, in the naming queue_of uses, so the two match by sid
// when called with the same count.
agents::journal::Index index_of(std::size_t count = rows) {
    agents::journal::Index index;
    for (std::size_t i = 0; i < count; ++i) {
        agents::journal::IndexEntry entry;
        entry.sid = fmt::format("s{:04}", i);
        entry.engine = "codex";
        entry.cwd = "/tmp";
        entry.anchor = agents::session::to_json(agents::session::SessionAnchor{
            .kind = agents::session::SessionAnchor::Agent{.group = 1, .agent = i + 1}});
        entry.agent_provenance = agents::session::to_json(source);
        // Failed sessions appear only at the full size: with 1,000 rows, i = 0, 10, ... 990 gives
        // 100 of them. A call with live_count gets running sessions only.
        entry.state =
            i % ended_every == 0 && count == rows ? agents::session::State::failed : agents::session::State::running;
        index.sessions.push_back(std::move(entry));
    }
    return index;
}

// Gives each session two neighbouring inputs: i = 0 and 1 go to s0000, i = 1998 and 1999 to s0999.
// The attempt is the same throughout, so the request number i + 1 is what keeps the origins apart.
Data queue_of(std::size_t count = rows) {
    Data data;
    for (std::size_t i = 0; i < count * inputs_per_row; ++i) {
        TurnOrigin::Request request;
        request.request = i + 1;
        request.attempt = "a";
        Input in;
        in.origin = TurnOrigin{request};
        // The id is derived from the origin, so the origin has to be set first.
        in.id = *input_id(in.origin);
        in.sid = fmt::format("s{:04}", i / inputs_per_row);
        in.custody_sid = in.sid;
        in.source = source;
        in.blocks = {Json{{"type", "text"}, {"text", std::string(200, 'x')}}};
        in.state = InputState::queued;
        // Taken over the blocks and the origin, so it has to follow both.
        in.digest = fingerprint(in.blocks, in.origin);
        data.inputs.push_back(std::move(in));
    }
    return data;
}

// Keeps two sums of its own, one for the recovery steps and one for the bare writes. The
// benchmark's own timer runs over both, so the comparison is in the counters, not in the reported
// time.
void StartupQueueStepsOverBareWrites(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "agents" / "context_refresh.json";
    fs::create_directories(path.parent_path());
    const auto index = index_of();
    // Encoded once, so every iteration starts from the same bytes.
    const auto seed = *encode(queue_of());
    const agents::profiles::Profiles accounts;
    Clock::duration steps{};
    Clock::duration bare{};
    std::uint64_t writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Puts the unsettled queue back, since the previous iteration left its own result in the
        // file. This write does not go through ops and so is not counted.
        if (!atomic_write(path, seed)) state.SkipWithError("seeding failed");
        // A fresh counter per iteration starts at zero, and being declared before the state loaded
        // with it, it outlives that state.
        CountingOps ops;
        state.ResumeTiming();

        const auto started = Clock::now();
        auto refresh = agents::context_refresh::RefreshState::load(path, ops);
        refresh->with_store([](Store& store) { benchmark::DoNotOptimize(store.clear_exhausted()); });
        agents::context_refresh::recover_lost(*refresh, index);
        refresh->with_store([&](Store& store) {
            benchmark::DoNotOptimize(agents::recovery::classify(store, index.sessions, accounts, folder.path()));
        });
        // Working out the live sessions is part of the start-up cost, so it stays inside the
        // measured span.
        const auto live = agents::context_refresh::live_sessions(index);
        refresh->with_store([&](Store& store) { benchmark::DoNotOptimize(store.prune(live, 0)); });
        steps += Clock::now() - started;

        writes = ops.renames.load();
        // Encoded after the steps' clock has stopped and before the floor's starts, so neither
        // side pays for it.
        const auto bytes = refresh->with_store([](const Store& store) { return *encode(store.data()); });
        const auto floor = Clock::now();
        // One bare write per counted rename: three renames would mean three writes of the final
        // bytes. With none, the floor is close to zero.
        for (std::uint64_t i = 0; i < writes; ++i)
            if (!atomic_write(path, bytes)) state.SkipWithError("bare write failed");
        bare += Clock::now() - floor;
    }
    // The count of the last iteration, not a sum, while the two times below are means over the
    // iterations.
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["steps_ms"] = std::chrono::duration<double, std::milli>(steps).count() / state.iterations();
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / state.iterations();
    // Both sums have the same tick unit, so the raw counts divide directly. The check avoids
    // dividing by zero.
    if (bare.count() > 0) state.counters["ratio"] = static_cast<double>(steps.count()) / static_cast<double>(bare.count());
}
BENCHMARK(StartupQueueStepsOverBareWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

// Has to differ from rows, or index_of would mark every tenth session failed.
constexpr std::size_t live_count = 100;

// The two ticks the program runs every few seconds, over 100 live sessions
// each holding two queued inputs, against the prune the refresh tick starts
// with.
void TicksWithLiveSessionsOverBarePrune(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto data_dir = folder.path() / "data";
    const auto path = data_dir / "agents" / "context_refresh.json";
    fs::create_directories(path.parent_path());
    // The file must exist before RefreshState::load reads it below. It holds 100 * 2 = 200 inputs,
    // the figure checked after the loop.
    if (!atomic_write(path, *encode(queue_of(live_count)))) throw std::runtime_error{"seeding failed"};

    auto created = corvane::framework::App::create({});
    if (!created) throw std::runtime_error{"no application"};
    auto app = std::move(*created);
    app->manage<corvane::rt::Runtime>(
        corvane::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "bench"});
    auto& runtime = app->state<corvane::rt::Runtime>();
    auto client = corvane::auth::sign_in_client(runtime);
    if (!client) throw std::runtime_error{"no sign-in client"};
    app->manage<corvane::auth::AuthState>(source.origin,
                                          corvane::auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    // Nothing here advances this clock, so the code that reads it sees the same time on every
    // tick.
    corvane::rt::ManualClock clock;
    // GCC 12 at -O2 reports the empty ledger map of these Stores as maybe
    // uninitialized; a default map is fully built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    agents::Stores stores{.data_dir = data_dir};
#pragma GCC diagnostic pop
    stores.index = index_of(live_count);
    stores.refresh = agents::context_refresh::RefreshState::load(path, corvane::durable::system_ops());
    // The stores are moved into the application, so from here on they are reached through
    // app->state.
    agents::manage_states(*app, std::move(stores), agents::StateDeps{.runtime = &runtime, .clock = &clock});
    auto& sessions_state = app->state<agents::SessionsState>();
    auto& refresh = app->state<agents::context_refresh::RefreshState>();
    // Holds the test sessions until the function returns, past the last tick.
    std::vector<corvane::support::TestSession> live;
    for (std::size_t i = 0; i < live_count; ++i) {
        // The sid has the same form as in index_of and queue_of, which ties the live session to
        // its index entry and its two inputs.
        auto made = corvane::support::make_session({.sid = fmt::format("s{:04}", i), .provenance = source});
        // The map entry is made before the push_back below moves from made.
        sessions_state.sessions.with([&](auto& sessions) { sessions.emplace(made.session->sid, made.session); });
        live.push_back(std::move(made));
    }
    // Computed once, outside the timing, so the floor is the prune alone.
    const auto open = sessions_state.index.with(
        [](const agents::journal::Index& index) { return agents::context_refresh::live_sessions(index); });

    Clock::duration ticks{};
    Clock::duration bare{};
    for (auto _ : state) {
        const auto started = Clock::now();
        agents::context_refresh::tick(*app);
        agents::recovery::tick(*app);
        ticks += Clock::now() - started;

        // The floor runs on the queue as the ticks just left it, in the same iteration, so both
        // sides work on the same number of inputs.
        const auto floor = Clock::now();
        refresh.with_store([&](Store& store) { benchmark::DoNotOptimize(store.prune(open, 0)); });
        bare += Clock::now() - floor;
    }
    const auto inputs = refresh.with_store([](const Store& store) { return store.data().inputs.size(); });
    // Expects 200 inputs still there. If a tick had dropped or added some, later iterations would
    // have measured a queue of another size.
    if (inputs != live_count * inputs_per_row) state.SkipWithError("the ticks changed the queue");
    state.counters["ticks_ms"] = std::chrono::duration<double, std::milli>(ticks).count() / state.iterations();
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / state.iterations();
    if (bare.count() > 0) state.counters["ratio"] = static_cast<double>(ticks.count()) / static_cast<double>(bare.count());
    // Shut down while the clock and the sessions, locals of this function, still exist.
    runtime.shutdown();
}
BENCHMARK(TicksWithLiveSessionsOverBarePrune)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
