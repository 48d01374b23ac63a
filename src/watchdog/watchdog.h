#pragma once

// The crash watchdog's policy around the systemd user unit: hand a
// hand-opened program over to the unit on a dedicated machine, register or
// remove the unit when the mode changes, carry out the quit's hand-off and
// relaunch plans, and tell the person when the manager gave up restarting.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shutdown/exit_plan.h"
#include "watchdog/platform.h"

namespace corvane::framework {
class App;
}

namespace corvane::watchdog {

namespace linux::systemd {
class Systemd;
}

inline constexpr std::string_view start_limit_marker = "watchdog-start-limit";
inline constexpr std::string_view start_limit_marker_bytes = "start-limit-hit\n";

struct Banner {
    std::string title{};
    std::string body{};
};

// Registered at setup. Any thread.
class WatchdogState {
public:
    struct Hooks {
        // notify::notify_show with no route, no "elsewhere" flag, no target.
        std::function<std::expected<void, std::string>(const Banner&)> notify_show{};
    };
    WatchdogState() = default;
    explicit WatchdogState(Hooks hooks) : hooks_{std::move(hooks)} {}

    [[nodiscard]] const Hooks& hooks() const { return hooks_; }
    // Set when the unit was removed during this run, cleared when it was
    // registered.
    [[nodiscard]] bool unregistered() const { return unregistered_.load(); }
    void set_unregistered(bool value) { unregistered_.store(value); }

private:
    const Hooks hooks_{};
    std::atomic<bool> unregistered_{false};
};

// MY_CORVANE_WATCHDOG is exactly "1". Read afresh on every call.
[[nodiscard]] bool is_supervised();

// The path the unit starts: from $APPIMAGE and /proc/self/exe.
[[nodiscard]] std::optional<std::string> app_path();

struct BeginBudgets {
    std::chrono::milliseconds lock_wait{10'000};
    std::chrono::milliseconds lock_poll{250};
};

enum class BeginOutcome { go_on, handed_off };

struct BeginInput {
    bool dedicated = false;
    std::string bus_name{};  // the single-instance name
    std::filesystem::path data_folder{};
    std::vector<std::string> arguments{};  // after the program's name
    bool headless = false;
    BeginBudgets budgets{};
};

// The start-up policy. handed_off: the unit's instance takes over, and this
// process must end at once with code 0. Blocks on bus calls and, supervised,
// up to the lock wait.
[[nodiscard]] BeginOutcome begin(linux::systemd::Systemd& systemd, const BeginInput& input);

// The watchdog plugin, first of all plugins: reads the mode and runs the
// start-up policy; ends the process after a hand-off. Before the
// single-instance claim.
void plugin(std::string_view identifier);

// Registers (on) or removes the unit.
[[nodiscard]] std::expected<void, std::string> apply(Platform& platform, bool on,
                                                     const std::optional<std::string>& path);
// apply on the systemd back end, logged, with the unregistered flag kept.
// Blocking: run it on the blocking pool.
[[nodiscard]] bool switched(WatchdogState& state, bool on);
[[nodiscard]] bool switched(WatchdogState& state, Platform& platform, bool on, const std::optional<std::string>& path);

// Asks whether to restart now; returns at once.
void offer_restart(framework::App& app);
void settle(framework::App& app, bool later);

// Carries out hand-off and relaunch plans and answers the plan the quit
// then follows. Blocking.
[[nodiscard]] shutdown::ExitPlan finish_exit(shutdown::ExitPlan plan);
[[nodiscard]] shutdown::ExitPlan finish_exit(shutdown::ExitPlan plan, Platform& platform,
                                             const std::optional<std::string>& path);

[[nodiscard]] std::vector<std::string> relaunch_args(std::string_view path);

// The plan an update install ends with.
[[nodiscard]] shutdown::ExitPlan update_exit_now(const WatchdogState& state);

void mark_crash_loop(const std::filesystem::path& data_folder);
// Shows the start-limit banner when the marker is there.
void announce(framework::App& app, const std::optional<std::filesystem::path>& data_folder);
void announce(const WatchdogState& state, const std::optional<std::filesystem::path>& data_folder);

}  // namespace corvane::watchdog
