#pragma once

// Live-session reports and wake bursts: the platform hears of every live
// session once per report interval while this computer has no registered
// machine id, and at once after a suspend, in a burst that a gate keeps
// from running twice within a short time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/mutex.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents {

// A clean burst answers for later ones this long.
inline constexpr std::chrono::seconds wake_burst_window{30};
// How long a burst waits for its reports.
inline constexpr std::chrono::seconds wake_report_limit{10};

struct ReportResult {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const ReportResult&, const ReportResult&) = default;
};

// One per report state. The lock is held for a whole burst, so a second
// burst arriving meanwhile (from the other loop) waits, then answers the
// first one's counts when that one had no failure.
class WakeGate {
public:
    using Report = std::function<boost::asio::awaitable<ReportResult>()>;

    // Runs `report` unless a burst without failures ended fewer than 30
    // whole seconds ago on `clock`'s wall clock (a clock set back since then
    // does not count); answers the counts of the burst that stands.
    [[nodiscard]] boost::asio::awaitable<ReportResult> burst(rt::Clock& clock, Report report);

private:
    struct Last {
        std::chrono::system_clock::time_point at;
        ReportResult counts;
    };
    rt::AsyncMutex lock_;
    std::optional<Last> last_;  // guarded by lock_
};

// Posts one session report per live session (the live map, then the
// context refresh's successors; exited and failed ones left out), all at
// once, and waits for them at most `limit` on the agents state's clock.
// Answers (0, n) when the limit passed first; otherwise the delivered posts
// and the unsent ones. Posts still out at the limit go on by themselves.
[[nodiscard]] boost::asio::awaitable<ReportResult> report_live_sessions(framework::App& app,
                                                                        std::chrono::nanoseconds limit);

// One burst under the report state's gate, with a 10 s limit.
[[nodiscard]] boost::asio::awaitable<ReportResult> wake_burst(framework::App& app);

// The computer slept across a clock step of `elapsed`: logs it, cancels the
// context refreshes in flight and notes each live session, whose turns and
// watchdogs stay as they are.
void note_wake(framework::App& app, std::chrono::nanoseconds elapsed);

}  // namespace corvane::agents
