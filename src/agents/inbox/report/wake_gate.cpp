#include "agents/inbox/report/wake_gate.h"

#include "rt/clock.h"

namespace corvane::agents {

boost::asio::awaitable<ReportResult> WakeGate::burst(rt::Clock& clock, Report report) {
    auto held = co_await lock_.lock();
    const auto now = clock.wall_now();
    if (last_ && now >= last_->at && now - last_->at < wake_burst_window && last_->counts.failed == 0)
        co_return last_->counts;
    const ReportResult counts = co_await report();
    last_ = Last{.at = clock.wall_now(), .counts = counts};
    co_return counts;
}

}  // namespace corvane::agents
