/*
 * Starts and drives the resource runner. init builds Wiring from the saved history, gives the
 * parked agents to the supervisor, publishes the state and may spawn run. That loop configures
 * once, then performs a step after each sleep, and configures again when refresh was called or the
 * enforcement switch moved. configure replaces the limits and the initially off capabilities with
 * current ones, and passes the resulting start limit to the supervisor. detail combines the same
 * state with the live sessions into a report.
 */
#include <algorithm>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/resources/arm.h"
#include "agents/resources/runner/runner.h"
#include "agents/resources/model/settings/settings.h"
#include "agents/runtime/state/task_group.h"
#include "agents/supervisor/start_limit/start_limit.h"
#include "agents/supervisor/state.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::resources::runner {

namespace {

// A time before the epoch becomes 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// data_dir is taken by value so that the coroutine owns its copy after init has returned. app is a
// reference and must outlive the task.
boost::asio::awaitable<void> run(framework::App& app, std::filesystem::path data_dir) {
    bool configured = co_await configure(app, data_dir);
    // Used when there is no AgentsState. It is declared outside the loop because clock may refer
    // to it for as long as the task runs.
    rt::SystemClock system;
    auto* agents = app.try_state<AgentsState>();
    rt::Clock& clock = agents != nullptr ? agents->clock() : system;
    auto& runtime = app.state<rt::Runtime>();
    for (;;) {
        co_await clock.sleep(round_pace);
        // Read after the sleep, so a stop requested while the loop was asleep prevents the next
        // round.
        if (agents != nullptr && agents->stopping.load()) co_return;
        // exchange reads and clears the flag in one step. A refresh that arrives while configure
        // is running sets it again and is handled in the next round instead of being lost.
        if (STALE.exchange(false) || settings::enforcement_on() != configured)
            configured = co_await configure(app, data_dir);
        auto* state = app.try_state<ResourcesState>();
        if (state == nullptr) co_return;
        AppHost host{app};
        co_await step(host, unix_seconds(clock.wall_now()), *state, enforcer(), runtime);
    }
}

}  // namespace

// Only raises a flag, so it returns at once; several calls before the runner wakes lead to one new
// configuration.
void refresh() { STALE.store(true); }

void init(framework::App& app, const std::filesystem::path& data_dir, Restart restart, RunnerTask task) {
    const auto settings = settings::load_local(data_dir);
    static_cast<void>(enforcer());
    auto limits = GovernorLimits::for_mode(settings.mode, computer_ram(), computer_cpus());
    // Capabilities start as off until configure stores what the probe found. The final false turns
    // parking off: may_start then refuses no automatic start, and load_with logs each saved park
    // as lifted.
    auto wiring = Wiring::load_with(std::move(limits), Capabilities::uniform(State{State::Kind::off}),
                                    data_dir / "agents" / "resources_state.json", false);
    // Taken now because wiring is moved into the app below.
    const auto parked = wiring.quarantined_agents();
    // The supervisor keeps its own set of parked agents, so those in the history are copied into
    // it before the runner starts.
    if (auto guard = supervisor::lock(app))
        for (const auto agent : parked) (*guard)->resource_parked.insert(agent);
    if (!parked.empty())
        log::warn(log_target, "resources: {} agent(s) still parked after a repeat stop; a person's start clears it",
                  parked.size());
    // Must come before the spawn, because run ends for good when it finds no ResourcesState.
    app.manage<ResourcesState>(std::move(wiring), std::move(restart));
    if (task == RunnerTask::start)
        agents::task_group(app.state<rt::Runtime>()).spawn("resources: runner", run(app, data_dir));
}

boost::asio::awaitable<bool> configure(framework::App& app, std::filesystem::path data_dir) {
    const auto settings = settings::load_local(data_dir);
    const bool dedicated = settings.mode == Mode::dedicated;
    // Read before the probe is awaited and returned at the end. If the switch flips during the
    // probe, run sees a value that differs from the returned one and configures again.
    const bool on = settings::enforcement_on();
    auto probed = co_await on_arm(app.state<rt::Runtime>(), [](Enforcer& e) { return e.probe(); });
    // A failed probe gives default capabilities; those of an earlier probe are not kept.
    Capabilities capabilities = probed ? std::move(*probed) : Capabilities{};
    const std::uint32_t cpus = computer_cpus();
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) co_return on;
    const std::uint64_t ram = computer_ram();
    // Limits and capabilities are replaced under one lock, and the three results are read there
    // too, so the supervisor receives values that belong together.
    const auto [watching, acting, slots] = state->with([&](Wiring& wiring) {
        wiring.limits = GovernorLimits::for_mode(settings.mode, ram, cpus);
        wiring.capabilities = std::move(capabilities);
        // step returns early when nothing is watched and would no longer update these, so an old
        // admission decision and old readings would otherwise remain.
        if (!wiring.watches()) {
            wiring.admission = AdmissionPair{};
            wiring.last_signals.reset();
        }
        return std::tuple{wiring.watches(), wiring.acts(), wiring.limits.start_slots};
    });
    if (auto guard = supervisor::lock(app)) {
        // The limit is lowered only when some control acts; with observing alone the cap applies.
        // For a cap of 8, 3 slots give 3 and 20 slots give 8. The minimum is taken in 64 bits, so
        // a large slot count is not cut short by the cast.
        const unsigned cap = supervisor::start_limit(cpus);
        (*guard)->start_limit = acting ? static_cast<unsigned>(std::min<std::uint64_t>(slots, cap)) : cap;
        if (!watching) (*guard)->machine_hold = false;
    }
    log::info(log_target, "resources: {} mode, {}", dedicated ? "dedicated" : "personal",
              !on ? "off (the switch)" : watching ? "watching" : "nothing to watch on this computer");
    co_return on;
}

std::optional<Detail> detail(framework::App& app) {
    auto* state = app.try_state<ResourcesState>();
    auto* agents = app.try_state<SessionsState>();
    if (state == nullptr || agents == nullptr) return std::nullopt;
    struct Live {
        std::string key;
        std::optional<std::uint64_t> agent;
    };
    // Summaries are copied out first, so the sessions, index and state locks are taken one after
    // another and not nested.
    const auto summaries = agents->sessions.with([](auto& sessions) {
        std::vector<session::SessionSummary> out;
        for (const auto& [sid, live] : sessions) out.push_back(live->summary());
        return out;
    });
    std::map<std::string, Live> lives;
    agents->index.with([&](const journal::Index& index) {
        for (const auto& summary : summaries) {
            const auto* anchored = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
            lives[summary.sid] = Live{.key = key_of(summary, index.sessions),
                                      .agent = anchored ? std::optional{anchored->agent} : std::nullopt};
        }
    });
    return state->with([&](Wiring& wiring) -> std::optional<Detail> {
        const std::uint64_t stuck = session::STALLED_TURNS.load();
        if (!wiring.watches()) return std::nullopt;
        Detail out;
        out.counts = Counts{.trips = wiring.history.trips.size(),
                            .quarantines = wiring.history.quarantined.size(),
                            .orphans = wiring.orphans,
                            .stuck = stuck};
        // Until a first sample is stored, the report has its counts but no pool or session rows.
        if (!wiring.last_signals) return out;
        const auto& signals = *wiring.last_signals;
        if (signals.pool_memory_bytes)
            out.pool = PoolDetail{.target_bytes = wiring.governor.pool_target.value_or(wiring.limits.table_ceiling_bytes),
                                  .memory_bytes = *signals.pool_memory_bytes};
        for (const auto& sampled : signals.sessions) {
            SessionDetail row{.sid = sampled.sid,
                              .memory_bytes = sampled.memory_bytes,
                              .cpu_percent = sampled.cpu_percent,
                              .processes = sampled.processes,
                              .slowed = sampled.slowed};
            const auto live = lives.find(sampled.sid);
            if (live != lives.end()) row.agent = live->second.agent;
            // Admission gives the starting value for each row. A park overrides it, and so does a
            // recovery when this sid is not the tripped one; the park wins if both hold. A sampled
            // sid that has no live session keeps the starting value.
            row.state = wiring.admission.open ? SessionDetail::State::running : SessionDetail::State::held;
            if (live != lives.end()) {
                const auto& key = live->second.key;
                const auto recovery = wiring.recoveries.find(key);
                if (wiring.history.quarantined.contains(key))
                    row.state = SessionDetail::State::parked;
                else if (recovery != wiring.recoveries.end() && recovery->second.sid != sampled.sid)
                    row.state = SessionDetail::State::recovering;
            }
            out.sessions.push_back(std::move(row));
        }
        // A completed check is reported even when it found nothing, which differs from a check
        // that was not made. Any other look leaves the field at its default.
        if (signals.outside.look == Outside::Look::checked) {
            out.outside_pool_check = "checked";
            for (const auto& item : signals.outside.found) {
                // traced says that an owner is known, even if no agent could be named for it.
                OutsideDetail row{.name = item.name, .memory_bytes = item.memory_bytes, .traced = item.owner.has_value()};
                if (item.owner)
                    if (const auto named = wiring.outside_names.find(*item.owner); named != wiring.outside_names.end())
                        row.agent = named->second;
                out.outside_pool.push_back(std::move(row));
            }
        } else if (signals.outside.look == Outside::Look::not_checked) {
            out.outside_pool_check = "not_checked";
        }
        return out;
    });
}

}  // namespace corvane::agents::resources::runner
