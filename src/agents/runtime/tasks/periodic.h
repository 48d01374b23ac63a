#pragma once

// What the agent side's start-up leaves running: the launch catch-up thread
// and five tasks (usage probe, ticks, start-up pass, report-and-wake loop,
// daily pass). None answers anybody; the loops end with the runtime.
// Wall-clock waits go through clock::tick_toward, so a suspend never
// stretches them; all time is the agents state's clock.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "agents/recovery/marked/marked.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

inline constexpr std::chrono::seconds usage_probe_interval{300};
inline constexpr std::chrono::seconds tick_interval{5};
inline constexpr std::chrono::seconds daily_interval{86'400};

// The report-and-wake loop's wait for a report interval: below 6 s it is
// raised to 5 s.
[[nodiscard]] std::chrono::seconds report_wait(std::uint64_t interval_secs);

// Stops what a previous run left of ended works, then releases the launch
// hold. A plain thread, not kept; the program stops when it cannot start.
void start_catch_up(marked::Known known, marked::LaunchCleanupHold hold);

// The pruning tick and restart recovery's, one after the other, as the
// tick task runs them each time: restart recovery's is the pass start-up
// gave the input queue. Writes files: call on the blocking pool.
void run_ticks(framework::App& app);

// Each begins with its wait.
[[nodiscard]] boost::asio::awaitable<void> usage_probe_task(framework::App& app);
[[nodiscard]] boost::asio::awaitable<void> tick_task(framework::App& app);
// One readiness refresh, then the launch repair; ends after one pass.
[[nodiscard]] boost::asio::awaitable<void> startup_pass(framework::App& app);
// While this computer has no registered machine id: reports the live
// sessions each interval, or runs a wake burst after a suspend.
[[nodiscard]] boost::asio::awaitable<void> report_and_wake_loop(framework::App& app);
// Auto-archive and housekeeping at once, then a day of wall-clock time
// after each pass ended.
[[nodiscard]] boost::asio::awaitable<void> daily_pass(framework::App& app);

// Start-up steps 20 and 29: spawn the tasks on the registered runtime.
void spawn_probe_and_ticks(framework::App& app);
void spawn_startup_report_and_daily(framework::App& app);

}  // namespace corvane::agents
