/*
 * Carries a quit from the first wish to the process's end. quit counts the work and puts the
 * question on the GUI thread; answered, on a thread of its own, cancels, starts wait_for_idle or
 * calls request. SIGTERM goes to request directly, without a question. request lets one clean-up
 * begin and hands it to run_cleanup, where one thread does the work and another enforces the
 * deadline and ends the program. The threads share ShutdownState, whose asking and waiting flags
 * keep questions and waits from piling up, and they hold the app by reference, so it must outlive
 * them.
 */
#include "shutdown/shutdown.h"

#include <csignal>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "framework/app.h"
#include "flags/flags.h"
#include "log/log.h"
#include "programs/programs.h"
#include "rt/blocking_call.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "shutdown/thread.h"

namespace corvane::shutdown {

namespace {

namespace asio = rt::asio;

constexpr std::string_view log_target = "corvane::shutdown";
constexpr std::string_view shutdown_script = "window.__CORVANE_SHUTDOWN__ && window.__CORVANE_SHUTDOWN__()";

// A tally hook that is not set counts as no work.
Tally count(const std::function<Tally()>& tally) { return tally ? tally() : Tally{}; }

// Posts `script` to every shell window; nothing waits for it and a page
// without the hook simply ignores it.
void evaluate_in_shell_windows(framework::App& app, std::string script) {
    framework::run_on_gui([&app, script = std::move(script)] {
        for (const auto& label : app.window_labels()) {
            if (is_browser_view(label)) continue;
            // A window may be gone between listing the labels and looking it up, so null is passed
            // over.
            if (framework::Window* window = app.window(label)) window->evaluate_script(script);
        }
    });
}

void restore_browser_views(framework::App& app) {
    const auto& hooks = app.state<ShutdownState>().hooks();
    if (!hooks.restore_browser_views) return;
    framework::run_on_gui([&app] { app.state<ShutdownState>().hooks().restore_browser_views(); });
}

// Runs on the GUI thread with the question already worded.
void ask(framework::App& app, dialog::MessageDialog content, std::int32_t code) {
    // Brings the main window up first, so that the dialog has a visible window to be placed over.
    // Without a main window the question is shown with no parent.
    auto& state = app.state<ShutdownState>();
    if (framework::Window* main = app.window("main")) {
        main->unminimize();
        main->show();
        main->focus();
        content.parent = main->x11_window_id();
    }
    // answered brings these views back on cancel and on wait; on quit now they stay hidden.
    if (state.hooks().hide_browser_views) state.hooks().hide_browser_views();
    auto shown = dialog::show(content, [&app, code](dialog::Answer answer) {
        answered(app, choice_of_result(answer), code);
    });
    if (!shown) {
        // The person is never left without an answer path: a question that
        // cannot be shown counts as cancelled, like a dialog closed unanswered.
        log::warn(log_target, "shutdown: quit question not shown: {}", shown.error());
        // Goes through a thread, as a real answer does, so answered runs off the GUI thread in
        // both cases.
        detach_thread("quit-answer", [&app, code] { answered(app, QuitChoice::cancel, code); });
    }
}

// The coroutine owns the signal set, so the subscription lasts until it returns.
asio::awaitable<void> terminate_watch(framework::App& app, std::unique_ptr<asio::signal_set> signals) {
    // The end of the signal stream counts as a SIGTERM, unless it ended
    // because the program's end cancelled this watch.
    static_cast<void>(co_await signals->async_wait(asio::as_tuple(asio::use_awaitable)));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    log::info(log_target, "shutdown: SIGTERM — cleaning up before exit");
    const auto& hooks = app.state<ShutdownState>().hooks();
    if (hooks.own_memory_note)
        if (auto note = hooks.own_memory_note()) log::info(log_target, "shutdown: {}", *note);
    // If a clean-up is already under way, request returns without effect and the loop below is
    // still entered.
    request(app, ExitPlan::exit_with(0));
    // The set stays subscribed: dropping it would restore the default action,
    // and a second SIGTERM would then end the process in the middle of the
    // clean-up.
    for (;;) {
        auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        static_cast<void>(number);
        if (error) co_return;
    }
}

}  // namespace

// The two fixed labels must match exactly, the third by its beginning: "agent-view-7" is a browser
// view, "agent-view" is not. These windows are skipped when scripts are sent.
bool is_browser_view(std::string_view label) {
    return label == "assistant-browser" || label == "panel-browser" || label.starts_with("agent-view-");
}

// Words the counts for the dialog: {1, 0} gives "1 agent", {2, 1} gives "2 agents and 1 session",
// {0, 3} gives "3 sessions". With both at zero the result is "0 agents".
std::string named(Tally counts) {
    const std::string agents = counts.agents == 1 ? std::string{"1 agent"} : fmt::format("{} agents", counts.agents);
    const std::string sessions =
        counts.sessions == 1 ? std::string{"1 session"} : fmt::format("{} sessions", counts.sessions);
    if (counts.agents > 0 && counts.sessions > 0) return fmt::format("{} and {}", agents, sessions);
    if (counts.sessions > 0) return sessions;
    return agents;
}

QuitChoice choice_of_result(const dialog::Answer& answer) {
    using Kind = dialog::Answer::Kind;
    switch (answer.kind) {
        case Kind::yes: return QuitChoice::wait;
        case Kind::no:
        case Kind::ok: return QuitChoice::quit_now;
        case Kind::cancel: return QuitChoice::cancel;
        case Kind::custom: break;
    }
    // These labels must stay equal to the button texts in quit_dialog, or the choice falls through
    // to cancel.
    if (answer.label == "Quit When Finished" || answer.label == "Keep Waiting") return QuitChoice::wait;
    if (answer.label == "Quit Now" || answer.label == "Quit") return QuitChoice::quit_now;
    return QuitChoice::cancel;
}

// Work in progress decides the form: busy counts give three buttons, with the first one depending
// on `waiting`; otherwise the live counts fill a plain two-button question. `live` is not looked
// at in the busy form.
dialog::MessageDialog quit_dialog(Tally busy, bool waiting, Tally live, bool call_open) {
    dialog::MessageDialog content;
    if (busy.total() > 0) {
        const std::string names = named(busy);
        std::string first;
        if (waiting) {
            content.title = fmt::format("Waiting for {} to finish", names);
            content.text =
                "My Corvane will quit when they finish. Quitting now stops them mid-task. Cancel keeps My Corvane "
                "open.";
            first = "Keep Waiting";
        } else {
            // The verb follows the total, not one of the counts: {1, 0} gives "1 agent is still
            // working", {1, 1} gives "1 agent and 1 session are still working".
            content.title = fmt::format("{} {} still working", names, busy.total() == 1 ? "is" : "are");
            content.text = "Quitting now stops them mid-task. My Corvane can wait for them to finish, then quit.";
            first = "Quit When Finished";
        }
        // The order matters to dialog::arguments: the first button becomes the accepting one, the
        // last the cancelling one, and the middle one an extra button.
        content.buttons = {std::move(first), "Quit Now", "Cancel"};
        content.level = dialog::Level::warning;
    } else {
        const std::string names = named(live);
        if (live.total() == 0) {
            content.text = "No agents are running on this computer.";
        } else if (live.total() == 1) {
            content.text =
                fmt::format("{} is running on this computer. Quitting stops it until you open My Corvane again.", names);
        } else {
            content.text = fmt::format(
                "{} are running on this computer. Quitting stops them until you open My Corvane again.", names);
        }
        content.title = "Quit My Corvane?";
        content.buttons = {"Quit", "Cancel"};
        content.level = live.total() > 0 || call_open ? dialog::Level::warning : dialog::Level::information;
    }
    if (call_open) content.text += " Your call window is open; quitting leaves the call.";
    return content;
}

bool can_ask(framework::App& app) { return can_ask_on(std::nullopt, app.try_state<programs::Reported>()); }

// Without a path the process's own PATH is searched. Headless mode answers first, so it leaves no
// report about the dialog program.
bool can_ask_on(std::optional<std::string_view> path, programs::Reported* reported) {
    if (headless::flags().headless) return false;
    if (dialog::find_program(path ? std::string{*path} : programs::own_path())) return true;
    if (programs::first_report(reported, dialog::program))
        log::warn(log_target, "shutdown: no question can be shown, so none is asked: {}",
                  programs::missing_text("The quit dialog", dialog::program));
    return false;
}

void quit(framework::App& app, std::int32_t code) {
    auto& state = app.state<ShutdownState>();
    if (state.phase() != Phase::running) return;
    // swap_asking hands back the earlier value, so a second quit while a question is open ends
    // here. From this point each path has to clear the flag again: below, or in answered.
    if (state.swap_asking(true)) return;
    const Tally busy = count(state.hooks().busy_tally);
    // Leaves without a question only when nothing is busy. With busy work it goes on, and a
    // question that cannot be shown ends as a cancel, so work is not cut off unasked.
    if (busy.total() == 0 && !can_ask(app)) {
        state.swap_asking(false);
        request(app, ExitPlan::exit_with(code));
        return;
    }
    const bool call_open = app.window("call") != nullptr;
    Tally live{};
    if (busy.total() == 0) {
        // Nothing is busy any more, so an earlier wait is called off and the pages' waiting notice
        // reset. The live counts are fetched here because the busy form has no use for them.
        state.swap_waiting(false);
        show_waiting(app, Tally{});
        live = count(state.hooks().live_tally);
    }
    // The counts are fixed now; work that ends before the dialog appears does not change its text.
    auto content = quit_dialog(busy, state.waiting(), live, call_open);
    // Behind whatever the GUI loop is doing now: the caller may be inside a
    // window's close handling.
    framework::run_on_gui([&app, content = std::move(content), code]() mutable { ask(app, std::move(content), code); });
}

void answered(framework::App& app, QuitChoice choice, std::int32_t code) {
    auto& state = app.state<ShutdownState>();
    const auto& hooks = state.hooks();
    switch (choice) {
        case QuitChoice::quit_now:
            log::info(log_target, "shutdown: quit confirmed");
            state.swap_waiting(false);
            show_waiting(app, Tally{});
            request(app, ExitPlan::exit_with(code));
            break;
        case QuitChoice::cancel:
            log::info(log_target, "shutdown: quit cancelled");
            state.swap_waiting(false);
            // Undoes the hold that an earlier wait answer may have set.
            if (hooks.set_quit_hold) hooks.set_quit_hold(false);
            show_waiting(app, Tally{});
            restore_browser_views(app);
            break;
        case QuitChoice::wait:
            log::info(log_target, "shutdown: quit waits for working agents");
            restore_browser_views(app);
            if (hooks.set_quit_hold) hooks.set_quit_hold(true);
            // "Keep Waiting" finds the flag already set and starts no second thread; the running
            // one goes on polling.
            if (!state.swap_waiting(true)) detach_thread("quit-idle-wait", [&app, code] { wait_for_idle(app, code); });
            break;
    }
    // Cleared last: until here another quit is turned away, and wait_for_idle still sees an open
    // question and does not start the clean-up.
    state.swap_asking(false);
}

// Polls the busy tally until it is zero with no question open, then requests the exit. A cancel or
// "Quit Now" clears the waiting flag, and the thread leaves at its next round, up to one wait_poll
// later.
void wait_for_idle(framework::App& app, std::int32_t code) {
    auto& state = app.state<ShutdownState>();
    Tally shown{};
    for (;;) {
        if (!state.waiting() || state.phase() != Phase::running) return;
        const Tally busy = count(state.hooks().busy_tally);
        // While a dialog is open the waiting goes on, so the clean-up never
        // starts under an open question.
        if (busy.total() == 0 && !state.asking()) {
            log::info(log_target, "shutdown: agents finished; quitting");
            state.swap_waiting(false);
            show_waiting(app, Tally{});
            request(app, ExitPlan::exit_with(code));
            return;
        }
        // Pages hear of changes only: counts of 2, 2, 1 agents send two scripts. `shown` starts at
        // zero, so a zero tally under an open question sends none.
        if (busy != shown) {
            show_waiting(app, busy);
            shown = busy;
        }
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(state.budgets().wait_poll);
    }
}

// Callers pass an empty Tally to end the notice; the pages' hook then gets (0, 0).
void show_waiting(framework::App& app, Tally counts) {
    evaluate_in_shell_windows(
        app, fmt::format("window.__CORVANE_SHUTDOWN_WAITING__ && window.__CORVANE_SHUTDOWN_WAITING__({}, {})",
                         counts.agents, counts.sessions));
}

void request(framework::App& app, ExitPlan plan) {
    auto& state = app.state<ShutdownState>();
    // When begin_cleanup refuses, this call's plan is dropped, so the request that began the
    // clean-up decides how the process ends.
    if (!state.begin_cleanup()) return;
    log::info(log_target, "shutdown: starting background cleanup");
    framework::run_on_gui([&app] {
        auto& state = app.state<ShutdownState>();
        // Only a leave confirmed from now on counts.
        if (app.window("call") != nullptr && state.hooks().clear_call_left) state.hooks().clear_call_left();
        for (const auto& label : app.window_labels()) {
            if (is_browser_view(label)) continue;
            if (framework::Window* window = app.window(label)) window->evaluate_script(shutdown_script);
        }
        // Releases the quit-leave thread in cleanup. It comes after the loop so that the wait for
        // the call's leave starts once the pages have been sent their script.
        state.mark_page_hooks_sent();
    });
    // Does not wait for the GUI work above; cleanup may begin before the scripts are sent.
    run_cleanup(app, plan);
}

void cleanup(framework::App& app, ExitPlan plan) {
    auto& state = app.state<ShutdownState>();
    const auto& hooks = state.hooks();
    // Leaving the call runs beside the agents' shutdown, so the two share the deadline instead of
    // adding up.
    std::jthread call_leave = spawn_thread("quit-leave", [&state] {
        state.wait_page_hooks_sent();
        if (state.hooks().wait_for_call_leave) state.hooks().wait_for_call_leave();
    });
    if (hooks.realtime_close) hooks.realtime_close();
    if (hooks.agents_shutdown) {
        StopReason reason = StopReason::quit;
        // The requeue hook is called only for plans other than a plain exit, and its answer
        // decides: false keeps the reason at quit.
        if (plan.kind != ExitPlan::Kind::exit && hooks.app_update_requeue && hooks.app_update_requeue())
            reason = StopReason::app_update;
        hooks.agents_shutdown(reason);
    }
    if (hooks.goodbye) hooks.goodbye();
    // cleanup does not return before the leave is over, so run_cleanup's promise covers it as
    // well.
    call_leave.join();
}

void run_cleanup(framework::App& app, ExitPlan plan) {
    // Shared because either thread may finish first: the promise must still be there when a late
    // clean-up sets it.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    // Both detached: the deadline thread may end the program while the worker
    // is still inside the agent side's shutdown.
    detach_thread("quit-cleanup", [&app, plan, done] {
        cleanup(app, plan);
        done->set_value();
    });
    detach_thread("quit-deadline", [&app, plan, finished] {
        auto& state = app.state<ShutdownState>();
        const auto& hooks = state.hooks();
        // Returns as soon as the clean-up is done, so the full budget is spent only when something
        // hangs.
        bool signalled = finished.wait_for(state.budgets().cleanup_deadline) == std::future_status::ready;
        if (!signalled) {
            log::warn(log_target, "shutdown: cleanup deadline reached; stopping remaining agent processes");
            // The clean-up thread may still be running here; the exit below goes ahead regardless.
            if (hooks.emergency_stop) hooks.emergency_stop();
        }
        state.set_phase(Phase::exiting);
        log::info(log_target, "shutdown: cleanup complete; exiting");
        // The hook may replace the plan, and it is asked after a missed deadline too.
        const ExitPlan answer = hooks.finish_exit ? hooks.finish_exit(plan) : plan;
        switch (answer.kind) {
            case ExitPlan::Kind::exit: app.exit(answer.code); return;
            case ExitPlan::Kind::restart: app.restart(); return;
            // answer.code is ignored here; it has meaning for the exit kind alone.
            case ExitPlan::Kind::supervised_exit: app.exit(supervised_exit_code); return;
            case ExitPlan::Kind::hand_off:
            case ExitPlan::Kind::relaunch: app.exit(0); return;
        }
        // Reached only by a kind outside the enumerators, since each case returns.
        app.exit(0);
    });
}

void watch_terminate(framework::App& app, rt::Runtime& runtime) {
    auto signals = std::make_unique<asio::signal_set>(runtime.context());
    boost::system::error_code error;
    signals->add(SIGTERM, error);
    // On failure the set is dropped and the watch does not start, so request is not reached
    // through SIGTERM.
    if (error) {
        log::warn(log_target, "shutdown: no SIGTERM handler");
        return;
    }
    rt::tasks_of<shutdown::ShutdownState>(runtime).spawn("shutdown: SIGTERM watch",
                                                         terminate_watch(app, std::move(signals)));
}

}  // namespace corvane::shutdown
