#pragma once

// Live-session reports and wake bursts: the platform hears of every live
// session once per report interval while this computer has no registered
// machine id, and at once after a suspend, in a burst that a gate keeps
// from running twice within a short time.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agents/inbox/report/wake_gate.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

// How long a burst waits for its reports.
inline constexpr std::chrono::seconds wake_report_limit{10};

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
