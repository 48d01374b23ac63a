// The supervisor's replan against the planner it wraps: 100 replans asked
// for through schedule_replan (each gathers the facts of a 200-entry session
// index for 30 agents, lapses holds, plans and builds the policy view)
// against 100 bare planner passes over the same facts. A replan runs every
// 30 s and after every session change, so it should cost little beyond the
// fact gathering and the view.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/init/init.h"
#include "agents/init/states.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/plan.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"

namespace {

namespace agents = corvane::agents;
namespace supervisor = corvane::agents::supervisor;
using Json = nlohmann::ordered_json;

constexpr int agent_count = 30;
constexpr int entry_count = 200;
constexpr int calls = 100;

agents::journal::Index index_of_sessions() {
    agents::journal::Index index;
    for (int i = 0; i < entry_count; ++i) {
        agents::journal::IndexEntry entry;
        entry.sid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
        entry.engine = i % 2 == 0 ? "codex" : "claude-agent";
        entry.anchor = Json{{"kind", "agent"}, {"group", 1}, {"agent", 1 + i % agent_count}};
        entry.state = agents::session::State::exited;
        entry.started = 1'700'000'000 + static_cast<std::uint64_t>(i);
        entry.agent_provenance = Json{{"ownership_epoch", 2}, {"origin", "https://api.example"}, {"owner", 7}};
        index.sessions.push_back(std::move(entry));
    }
    return index;
}

supervisor::Supervisor record_of_agents() {
    auto record = supervisor::Supervisor::initial(false, 2);
    record.choice.chosen.emplace();
    for (int a = 1; a <= agent_count; ++a) {
        record.choice.chosen->insert(static_cast<std::uint64_t>(a));
        record.rows.push_back(supervisor::PolicyRow{.agent = static_cast<std::uint64_t>(a),
                                                    .group = 1,
                                                    .ownership_epoch = 2,
                                                    .policy = supervisor::Policy::on_demand});
    }
    return record;
}

struct Setup {
    corvane::support::TempDir data{"corvane-supervisor-bench"};
    corvane::rt::ManualClock clock;
    std::unique_ptr<corvane::framework::App> app;
    supervisor::SupervisorState* state = nullptr;
};

// GCC 12 at -O2 reports the empty ledger map of the Stores temporary below
// as maybe uninitialized when it is destroyed; a default map is fully built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::unique_ptr<Setup> assemble() {
    auto setup = std::make_unique<Setup>();
    auto created = corvane::framework::App::create({});
    if (!created) throw std::runtime_error("no display");
    setup->app = std::move(*created);
    auto& app = *setup->app;
    app.manage<corvane::rt::Runtime>(corvane::rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto& runtime = app.state<corvane::rt::Runtime>();
    agents::manage_states(app, agents::Stores{.data_dir = setup->data.path(), .index = index_of_sessions()},
                          agents::StateDeps{.runtime = &runtime, .clock = &setup->clock, .headless = false});
    app.manage<supervisor::SupervisorState>(record_of_agents(), &setup->clock);
    setup->state = &app.state<supervisor::SupervisorState>();
    setup->state->actions = agents::supervisor_actions();
    return setup;
}
#pragma GCC diagnostic pop

void BM_ScheduleReplan(benchmark::State& bench, Setup& setup) {
    for (auto _ : bench) {
        const auto before = setup.state->replans.load();
        for (int i = 0; i < calls; ++i) supervisor::schedule_replan(*setup.app);
        while (setup.state->replans.load() < before + calls) std::this_thread::yield();
    }
}

void BM_BarePlan(benchmark::State& bench, Setup& setup) {
    // The facts a replan gathers, once, outside the measured passes.
    std::vector<supervisor::SessionFacts> facts;
    for (int a = 1; a <= agent_count; ++a)
        facts.push_back(supervisor::SessionFacts{.agent = static_cast<std::uint64_t>(a),
                                                 .sid = fmt::format("s{}", a),
                                                 .ownership_epoch = 2,
                                                 .started = static_cast<std::uint64_t>(a),
                                                 .state = agents::session::State::exited});
    const auto record = *setup.state->lock();
    for (auto _ : bench)
        for (int i = 0; i < calls; ++i)
            benchmark::DoNotOptimize(supervisor::plan(record, setup.clock.monotonic_now(), facts, {}));
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    benchmark::Initialize(&argc, argv);
    corvane::support::Display display;
    auto setup = assemble();
    benchmark::RegisterBenchmark("supervisor/100_schedule_replan", BM_ScheduleReplan, std::ref(*setup))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("supervisor/100_bare_plans", BM_BarePlan, std::ref(*setup))
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    setup->app->state<corvane::rt::Runtime>().shutdown();
    benchmark::Shutdown();
    return 0;
}
