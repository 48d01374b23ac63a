#pragma once

// Session reports to the platform, as the agent side's wake bursts and
// live-session reports use them.
// TODO(server inbox): the report queue and its per-session drain (debounce,
// retries of final reports, the reply's stops and intervals) replace this
// stand-in, which posts each report once and applies nothing of the reply.

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "agents/mod/wake.h"
#include "agents/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::report {

enum class ReportOutcome : std::uint8_t {
    delivered = 0,
    refused = 1,  // settled: not sent, and not sendable in this form
    unsent = 2,   // a passing failure; the one callers count as undelivered
};

class ReportState {
public:
    ReportState() = default;
    ReportState(const ReportState&) = delete;
    ReportState& operator=(const ReportState&) = delete;

    // The report interval the platform asked for, in whole seconds; 60 at
    // start.
    [[nodiscard]] std::uint64_t interval_secs() const { return interval_secs_.load(); }
    void set_interval_secs(std::uint64_t secs) { interval_secs_.store(secs); }

    [[nodiscard]] WakeGate& wake_gate() { return wake_gate_; }

    // Whether the platform reads the stopped work of ended sessions, as the
    // last registration or beat reply said; off at start.
    [[nodiscard]] bool stopped_work_advertised() const { return stopped_work_advertised_.load(); }
    void set_stopped_work_advertised(bool on) { stopped_work_advertised_.store(on); }

private:
    std::atomic<std::uint64_t> interval_secs_{60};
    std::atomic<bool> stopped_work_advertised_{false};
    WakeGate wake_gate_;
};

// Posts the session's report under the current sign-in and answers once it
// is settled. Never fails otherwise; no time limit beyond the HTTP client's.
[[nodiscard]] boost::asio::awaitable<ReportOutcome> post(framework::App& app, session::SessionSummary summary);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::report
