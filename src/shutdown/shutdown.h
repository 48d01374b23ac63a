#pragma once

// The quit state and the one road by which the program ends when asked to:
// the question while agents work, one clean-up under a deadline, and the
// exit plan at its end. Start-up and the main window's close handling read
// only the phase.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "shutdown/dialog.h"
#include "shutdown/exit_plan.h"

namespace corvane::framework {
class App;
}

namespace corvane::programs {
class Reported;
}

namespace corvane::rt {
class Runtime;
}

namespace corvane::shutdown {

enum class Phase : std::uint8_t {
    running = 0,
    cleaning_up = 1,  // the orderly quit's clean-up has started
    exiting = 2,      // the clean-up has finished; exits go through
};

// Live agent sessions as the agent side counts them: those anchored to a
// platform agent, and all others.
struct Tally {
    std::uint32_t agents = 0;
    std::uint32_t sessions = 0;

    [[nodiscard]] std::uint64_t total() const { return std::uint64_t{agents} + sessions; }
    friend bool operator==(const Tally&, const Tally&) = default;
};

enum class StopReason : std::uint8_t { quit, app_update };

enum class QuitChoice : std::uint8_t { wait = 0, quit_now = 1, cancel = 2 };

// What the quit needs of its neighbours. Connected at setup; an unset hook
// means that neighbour is not there: nothing to do, or zero counted.
struct Hooks {
    std::function<Tally()> busy_tally{};  // sessions whose turn is in progress
    std::function<Tally()> live_tally{};  // sessions starting, running or waiting
    std::function<void(bool on)> set_quit_hold{};
    std::function<bool()> app_update_requeue{};  // from the last heartbeat reply
    std::function<void(StopReason)> agents_shutdown{};  // blocks until the agent side is closed
    std::function<void()> emergency_stop{};
    std::function<void()> goodbye{};         // the last offline heartbeat; blocks
    std::function<void()> realtime_close{};
    // GUI thread, only while a window labelled "call" exists.
    std::function<void()> clear_call_left{};
    std::function<void()> wait_for_call_leave{};  // blocks, bounded by its owner
    // GUI thread.
    std::function<void()> hide_browser_views{};
    std::function<void()> restore_browser_views{};
    // The resource note on the program's own systemd unit, if any.
    std::function<std::optional<std::string>()> own_memory_note{};
    // The watchdog's last word on the plan; unset answers the plan as given.
    std::function<ExitPlan(ExitPlan)> finish_exit{};
};

struct Budgets {
    std::chrono::milliseconds cleanup_deadline{10'000};
    std::chrono::milliseconds wait_poll{1'000};  // between passes of the waiting thread
    // How long the call-leave wait gives the GUI thread to send the pages'
    // shutdown hook first.
    std::chrono::milliseconds page_hooks_wait{3'000};
};

// Registered by the setup step with all flags clear. Any thread.
class ShutdownState {
public:
    ShutdownState() = default;
    explicit ShutdownState(Hooks hooks, Budgets budgets = {}) : hooks_{std::move(hooks)}, budgets_{budgets} {}

    [[nodiscard]] Phase phase() const { return phase_.load(); }
    void set_phase(Phase phase) { phase_.store(phase); }
    // Running to cleaning up; true for the one caller that moved it.
    [[nodiscard]] bool begin_cleanup() {
        Phase expected = Phase::running;
        return phase_.compare_exchange_strong(expected, Phase::cleaning_up);
    }
    [[nodiscard]] bool is_cleaning_up() const { return phase() != Phase::running; }

    // Each answers the previous value, so exactly one caller wins a set.
    bool swap_asking(bool value) { return asking_.exchange(value); }
    bool swap_waiting(bool value) { return waiting_.exchange(value); }
    [[nodiscard]] bool asking() const { return asking_.load(); }
    [[nodiscard]] bool waiting() const { return waiting_.load(); }

    [[nodiscard]] const Hooks& hooks() const { return hooks_; }
    [[nodiscard]] const Budgets& budgets() const { return budgets_; }

    // The clean-up's shutdown hook has gone to the pages. Once only, by the
    // caller that began the clean-up.
    void mark_page_hooks_sent() { page_hooks_sent_.set_value(); }
    void wait_page_hooks_sent() const { static_cast<void>(page_hooks_future_.wait_for(budgets_.page_hooks_wait)); }

private:
    std::atomic<Phase> phase_{Phase::running};
    std::atomic<bool> asking_{false};   // a quit dialog is prepared, shown or answered
    std::atomic<bool> waiting_{false};  // quit once the working agents finish
    const Hooks hooks_{};
    const Budgets budgets_{};
    std::promise<void> page_hooks_sent_{};
    std::shared_future<void> page_hooks_future_{page_hooks_sent_.get_future().share()};
};

// Starts quitting with `code`: asks first when agents work (always) or when
// a dialog can be shown (otherwise). Does nothing while a quit dialog is
// open or once the clean-up has started. GUI thread; returns at once.
// Requires the quit state to be registered.
void quit(framework::App& app, std::int32_t code);

// Starts the clean-up now, without asking, ending as `plan` says. Only the
// first call in the life of the process has an effect. Any thread; returns
// at once.
void request(framework::App& app, ExitPlan plan);

// Whether a dialog can be shown: not headless, and the dialog program found
// on this process's PATH (dialog::find_program). Without it the caller goes
// on without asking; the first time, that is logged with the package to
// install (once in the life of the process, counted by the application's
// programs::Reported).
[[nodiscard]] bool can_ask(framework::App& app);
// The same on the PATH given (none: this process's), counted by `reported`
// (every time when none).
[[nodiscard]] bool can_ask_on(std::optional<std::string_view> path, programs::Reported* reported);

// Subscribes to SIGTERM now, then waits for it on the runtime; the first
// one starts the clean-up with exit code 0.
void watch_terminate(framework::App& app, rt::Runtime& runtime);

// The dialog's answer and what follows it. Any thread but the GUI thread.
void answered(framework::App& app, QuitChoice choice, std::int32_t code);
// The waiting thread's body: polls the busy sessions until none is left.
void wait_for_idle(framework::App& app, std::int32_t code);
// Evaluates the waiting hook with the counts in every shell window.
void show_waiting(framework::App& app, Tally counts);

// "2 agents", "1 agent and 1 session", "3 sessions"; (0, 0) is "0 agents".
[[nodiscard]] std::string named(Tally counts);
[[nodiscard]] QuitChoice choice_of_result(const dialog::Answer& answer);
// The quit question for these counts: `busy` sessions with a turn in
// progress, `live` ones (read only when none is busy).
[[nodiscard]] dialog::MessageDialog quit_dialog(Tally busy, bool waiting, Tally live, bool call_open);

// The clean-up worker's steps; blocks until they are done.
void cleanup(framework::App& app, ExitPlan plan);
// Starts the worker and the deadline thread.
void run_cleanup(framework::App& app, ExitPlan plan);

// Browser views never get the page hooks.
[[nodiscard]] bool is_browser_view(std::string_view label);

}  // namespace corvane::shutdown
