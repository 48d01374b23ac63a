// The orderly shutdown of the agent side, and the quit's hooks.

#include "agents/runtime/stop/shutdown.h"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/broker/revoke.h"
#include "agents/engines/options/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/signin/login/logins.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/hooks.h"
#include "framework/app.h"
#include "headless/clone/flight/flight.h"
#include "headless/github_slot/github_slot.h"
#include "log/log.h"
#include "machine/handout.h"
#include "rt/aborted.h"
#include "rt/all_within.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "shutdown/shutdown.h"

namespace corvane::agents {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "corvane::agents";

using SessionPtr = std::shared_ptr<session::Session>;

// What the phase abandons past its budget stays the agent side's, whose
// stop at the end of the quit awaits it.
asio::awaitable<void> phase_of(std::vector<asio::awaitable<void>> ops, std::chrono::nanoseconds budget,
                               rt::Clock& clock, rt::TaskGroup& owner) {
    static_cast<void>(co_await rt::all_within(std::move(ops), budget, clock, &owner));
}

asio::awaitable<void> report_once(framework::App& app, session::SessionSummary summary) {
    static_cast<void>(co_await report::post(app, std::move(summary)));
}

// Blocks this (non-worker) thread until the phase has run on the runtime.
void run_phase(rt::Runtime& runtime, asio::awaitable<void> phase) {
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(phase), asio::use_future);
    try {
        done.get();
    } catch (const std::exception& error) {
        // The quit goes on: what a phase left undone is bounded by the
        // kills that follow.
        log::warn(target, "agents: shutdown phase failed: {}", rt::failure_text(error));
    }
}

// A registry change whose own save failed (the bindings a transferred
// agent lost) is written now; otherwise the next start brings it back.
void save_unsaved_profiles(AgentsState& state, profiles::ProfilesState& accounts) {
    const auto failed = accounts.profiles.with([&](profiles::Profiles& registry) -> std::optional<std::string> {
        if (!registry.changed) return std::nullopt;
        auto saved = registry.save_live(state.data_dir() / "agents" / "profiles.json");
        if (saved) return std::nullopt;
        return saved.error();
    });
    if (failed) log::warn(target, "agents: profiles save failed: {}", *failed);
}

}  // namespace

std::vector<ReturnedAsk> take_never_started(const std::vector<SessionPtr>& sessions,
                                            std::vector<inbox::Deliverable> parked) {
    std::vector<ReturnedAsk> asks;
    for (const auto& session : sessions) {
        const auto summary = session->summary();
        const std::uint64_t epoch = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
        std::vector<session::TurnOrigin> origins;
        for (auto& input : session->take_for_restart()) origins.push_back(std::move(input.origin));
        if (auto predispatch = session->unacknowledged_predispatch()) origins.push_back(std::move(*predispatch));
        for (const auto& origin : origins)
            if (const auto* request = origin.request())
                asks.push_back({.ask = inbox::ask_of(summary.sid, epoch, *request), .ends = inbox::Ends::returned});
    }
    for (auto& ask : parked) asks.push_back({.ask = std::move(ask), .ends = inbox::Ends::nothing});
    return asks;
}

namespace {

void close_everything(framework::App& app, AgentsState& state, supervisor::StopReason reason,
                      const ShutdownOptions& options, rt::Clock& clock) {
    auto& runtime = app.state<rt::Runtime>();
    const bool update = reason.kind == supervisor::StopKind::app_update;

    // An update exit keeps interrupted recovery for the restarted program:
    // neither suppressed nor cancelled with the refreshes.
    if (update) {
        context_refresh::cancel(app, std::nullopt, context_refresh::Lock::wait, context_refresh::Cancelled::refreshes);
    } else {
        recovery::suppress_matching(app, std::nullopt, supervisor::StopReason{.kind = supervisor::StopKind::quit},
                                    recovery::OwnerFilter{});
        context_refresh::cancel(app);
    }
    broker::revoke_all(app);
    app.state<login::Logins>().kill_login_children();
    headless::github::cancel();
    headless::clone::cancel();
    const auto sessions = session::to_close_at_quit(app.state<SessionsState>().sessions,
                                                    app.state<context_refresh::RefreshState>().staged());

    if (update) {
        auto asks = take_never_started(sessions, supervisor::drain_parked(app));
        if (!asks.empty()) {
            log::info(target, "agents: update exit gives back {} never-started ask(s)", asks.size());
            std::vector<asio::awaitable<void>> notices;
            for (auto& returned : asks)
                notices.push_back(inbox::failed(app, std::move(returned.ask), "app_update", returned.ends));
            run_phase(runtime, phase_of(std::move(notices), options.phase_budget, clock, task_group(runtime)));
        }
    }

    std::vector<asio::awaitable<void>> flush;
    flush.push_back(inbox::flush(app));
    run_phase(runtime, phase_of(std::move(flush), options.phase_budget, clock, task_group(runtime)));
    save_unsaved_profiles(state, app.state<profiles::ProfilesState>());
    if (sessions.empty()) return;

    const auto works = marked::works().all();
    log::info(target, "agents: closing {} live session(s) on exit", sessions.size());
    // The close-all helper logs an overrun and kills every collected
    // session's group afterwards, closed in time or not.
    auto rule = session::quit_close;
    rule.budget = options.phase_budget;
    run_phase(runtime, session::close_all(sessions, reason, rule, clock));

    // An update exit leaves the agents' work running for the restarted program.
    if (!update) {
        const auto stopped = marked::stop_works_counted(works, {}, marked::Background::off);
        if (stopped.count > 0) log::info(target, "agents: quit stopped {} process(es) of agents' work", stopped.count);
    }

    std::vector<asio::awaitable<void>> reports;
    for (auto& summary : session::quit_reports(sessions)) reports.push_back(report_once(app, std::move(summary)));
    run_phase(runtime, phase_of(std::move(reports), options.phase_budget, clock, task_group(runtime)));
}

}  // namespace

void shutdown(framework::App& app, supervisor::StopReason reason, ShutdownOptions options) {
    auto& state = app.state<AgentsState>();
    app.state<StopFlags>().exit_reason_store.with([&](std::optional<supervisor::StopReason>& held) {
        if (!held) held = reason;
    });
    if (state.stopping.exchange(true)) return;

    rt::SystemClock system_clock;
    rt::Clock& clock = options.clock != nullptr ? *options.clock : system_clock;
    close_everything(app, state, reason, options, clock);
    // Last, once the sessions closed in order: whatever of the agent side
    // still runs is cancelled and awaited before the program goes on to end.
    auto& tasks = task_group(app.state<rt::Runtime>());
    tasks.stop();
    if (!tasks.join_for(options.phase_budget))
        log::warn(target, "agents: {} task(s) still running after the shutdown", tasks.running());
    app.state<SessionsState>().flush_saves();
    app.state<options::OptionsState>().options_saves.flush();
    app.state<repos::ReposState>().repos_saves.flush();
    app.state<profiles::ProfilesState>().profiles_saves.flush();
}

void shutdown_on_quit(framework::App& app, corvane::shutdown::StopReason reason, ShutdownOptions options) {
    if (app.try_state<AgentsState>() == nullptr) return;
    const bool update = reason == corvane::shutdown::StopReason::app_update;
    shutdown(app, supervisor::StopReason{.kind = update ? supervisor::StopKind::app_update : supervisor::StopKind::quit}, options);
}

bool app_update_requeue(framework::App& app) {
    const auto* handout = app.try_state<machine::AgentsHandout>();
    return handout != nullptr && handout->app_update_requeue.load();
}

}  // namespace corvane::agents
