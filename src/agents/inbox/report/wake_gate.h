#pragma once

// The gate of the wake bursts, one per report state: a burst that ended
// without failures answers for the ones that follow within a short time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/mutex.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents {

// A clean burst answers for later ones this long.
inline constexpr std::chrono::seconds wake_burst_window{30};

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

}  // namespace corvane::agents
