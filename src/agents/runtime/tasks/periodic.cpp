#include "agents/runtime/tasks/periodic.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/disk/housekeeping/housekeeping.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/tasks/auto_archive.h"
#include "agents/runtime/readiness/refresh.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/tasks/wake.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/inbox/report/report.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "clock/clock.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/thread_name.h"
#include "agents/provisioning/shellenv/login_shell.h"

namespace corvane::agents {

namespace {

constexpr std::string_view log_target = "corvane::agents";

// Steps toward `deadline` on the wall clock until it has passed. With
// `stop`, a step that slept across a suspend ends the wait early and its
// elapsed time is the answer; otherwise the wait goes on to the deadline.
enum class OnJump { wait_on, stop };
boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> wait_until(rt::Clock& time,
                                                                          std::chrono::system_clock::time_point deadline,
                                                                          OnJump on_jump) {
    for (;;) {
        const clock::Tick tick = co_await clock::tick_toward(time, deadline);
        if (std::holds_alternative<clock::Due>(tick)) co_return std::nullopt;
        if (const auto* jumped = std::get_if<clock::Jumped>(&tick); jumped != nullptr && on_jump == OnJump::stop)
            co_return jumped->elapsed;
    }
}

// Nothing the ticks or the report loop do can be due: no live or
// successor session, and nothing in the input queue (whose lock, when
// taken, counts as work under way).
bool nothing_due(SessionsState& sessions, context_refresh::RefreshState& refresh) {
    if (!sessions.sessions.with([](const auto& live) { return live.empty(); })) return false;
    if (!refresh.successors().empty()) return false;
    const bool healthy = refresh.with_health(
        [](const context_refresh::QueueHealth& health) { return health == context_refresh::QueueHealth{}; });
    if (!healthy) return false;
    bool empty = false;
    const bool looked = refresh.try_with_store([&](const refresh_store::Store& store) {
        empty = store.data().inputs.empty() && store.data().operations.empty() && !store.freeze();
    });
    return looked && empty;
}

boost::asio::awaitable<void> park_while_nothing_due(SessionsState& sessions, context_refresh::RefreshState& refresh) {
    co_await refresh.park_while([&sessions, &refresh] { return nothing_due(sessions, refresh); });
}

bool machine_registered(framework::App& app) {
    const auto* machine = app.try_state<machine::MachineState>();
    return machine != nullptr && machine->current_machine_id().has_value();
}

}  // namespace

std::chrono::seconds report_wait(std::uint64_t interval_secs) {
    if (interval_secs < 6) return std::chrono::seconds{5};
    return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(interval_secs)};
}

void start_catch_up(marked::Known known, marked::LaunchCleanupHold hold) {
    try {
        std::thread([known = std::move(known), hold = std::move(hold)]() mutable {
            rt::name_this_thread("catch-up");
            // The leftover servers are listed and left running.
            static_cast<void>(marked::catch_up(known));
            // Launches may proceed once no kill follow-up holds them either.
            const auto released = std::move(hold);
        }).detach();
    } catch (const std::system_error&) {
        log::error(log_target, "failed to spawn thread");
        std::terminate();
    }
}

void run_ticks(framework::App& app) {
    context_refresh::tick(app);
    // A queue that start-up did not load has no pass of its own: the tick
    // reads the machine as the program does.
    if (const auto& pass = app.state<context_refresh::RefreshState>().recovery_pass())
        pass(app);
    else
        recovery::tick(app);
}

boost::asio::awaitable<void> usage_probe_task(framework::App& app) {
    auto& time = app.state<SessionsState>().clock();
    for (;;) {
        co_await time.sleep(usage_probe_interval);
        ask_for_usage_probe(app);
    }
}

boost::asio::awaitable<void> tick_task(framework::App& app) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& time = sessions.clock();
    for (;;) {
        co_await park_while_nothing_due(sessions, refresh);
        co_await time.sleep(tick_interval);
        co_await rt::blocking(app.state<rt::Runtime>(), [&app] { run_ticks(app); });
    }
}

boost::asio::awaitable<void> startup_pass(framework::App& app) {
    // The login shell first: every engine check runs in its environment.
    static_cast<void>(co_await app.state<shellenv::LoginShell>().shellenv());
    // The launch pass refreshes the engine rows before its re-checks.
    co_await upgrade::repair_at_launch(app);
}

boost::asio::awaitable<void> report_and_wake_loop(framework::App& app) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& time = sessions.clock();
    for (;;) {
        // With nothing live a cycle would report nothing and a suspend would
        // have nothing to cancel; the cycle begins once there is.
        co_await park_while_nothing_due(sessions, refresh);
        const auto interval = report_wait(app.state<report::ReportState>().interval_secs());
        const auto woke = co_await wait_until(time, time.wall_now() + interval, OnJump::stop);
        if (woke) note_wake(app, *woke);
        // A registered computer reports through its heartbeat.
        if (machine_registered(app)) continue;
        if (woke)
            static_cast<void>(co_await wake_burst(app));
        else
            static_cast<void>(co_await report_live_sessions(app, interval));
    }
}

boost::asio::awaitable<void> daily_pass(framework::App& app) {
    auto& time = app.state<SessionsState>().clock();
    auto& runtime = app.state<rt::Runtime>();
    for (;;) {
        co_await rt::blocking(runtime, [&app] { auto_archive_pass(app); });
        try {
            co_await rt::blocking(runtime, [&app] { static_cast<void>(housekeeping::run(app, false)); });
        } catch (const std::exception&) {
            // A failed clean-up waits for the next day's pass.
        }
        static_cast<void>(co_await wait_until(time, time.wall_now() + daily_interval, OnJump::wait_on));
    }
}

void spawn_probe_and_ticks(framework::App& app) {
    auto& runtime = app.state<rt::Runtime>();
    agents::task_group(runtime).spawn("agents: usage probe", usage_probe_task(app));
    agents::task_group(runtime).spawn("agents: ticks", tick_task(app));
}

void spawn_startup_report_and_daily(framework::App& app) {
    auto& runtime = app.state<rt::Runtime>();
    agents::task_group(runtime).spawn("agents: start-up pass", startup_pass(app));
    agents::task_group(runtime).spawn("agents: report and wake", report_and_wake_loop(app));
    agents::task_group(runtime).spawn("agents: daily pass", daily_pass(app));
}

}  // namespace corvane::agents
