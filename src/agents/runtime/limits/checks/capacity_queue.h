#pragma once

// The capacity check queue: every request to read an account's plan limits
// goes through queue_capacity, which returns at once; the checks run one at
// a time under `capacity_lock`, each bounded, and settle into the ledger,
// the usage bookkeeping and the published rows.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/capacity/capacity.h"
#include "agents/engines/account_probe/account_probe.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/capacity/usage/read.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents {

// How long one check body may run before it is abandoned.
inline constexpr std::chrono::seconds capacity_check_limit{45};
// How long the Codex app-server has to answer within a check.
inline constexpr std::chrono::seconds codex_reply_limit{15};

inline constexpr std::string_view capacity_timed_out = "capacity check timed out";
inline constexpr std::string_view capacity_account_changed = "account changed";

// What a check calls beyond the agents state; registered on the
// application by tests, the defaults otherwise.
struct CapacitySeams {
    // usage::claude_usage when empty.
    std::function<boost::asio::awaitable<usage::Read>(usage::ClaudeUsageAsk)> claude_usage{};
    // usage::codex_exchange when empty.
    std::function<boost::asio::awaitable<usage::Read>(process::UniqueFd, process::UniqueFd, std::chrono::nanoseconds)>
        codex_exchange{};
    engines::ProbeSeams probes{};
    rt::Clock* clock = nullptr;  // registered state; the system clock when none
    std::chrono::nanoseconds body_limit = capacity_check_limit;
    std::chrono::nanoseconds reply_limit = codex_reply_limit;
};

// The clock the checks and their waiters are bounded on.
[[nodiscard]] rt::Clock& capacity_clock(framework::App& app);

// The checks queued and not yet begun, oldest first; one check task is
// spawned per entry.
struct CapacityChecks {
    struct Check {
        engines::EngineId engine = engines::EngineId::claude;
        std::string account;
        std::string key;
        capacity::Sender sender;
        std::uint64_t ticket = 0;
        engines::EngineReadiness row;  // as it was when the check was queued
        std::optional<profiles::Profile> profile;
    };
    std::mutex mutex;
    std::deque<Check> waiting;  // guarded by mutex
};

// Queues a check of one account, or joins the one queued or running for it;
// none when nothing was queued (no usage source, an unknown or ineligible
// account, not due, or a fresh cached answer). `force` lets a not-ready
// account of a ready engine be checked and ignores a fresh answer; `reason`
// 0 is the routine reason the gate paces, any other bypasses the pacing.
// Never waits for the check.
[[nodiscard]] std::optional<capacity::Receiver> queue_capacity(framework::App& app, engines::EngineId engine,
                                                               std::string account, bool force,
                                                               std::chrono::seconds max_age, std::uint8_t reason);

namespace detail {
// The check body: the account's usage read, unbounded; the queue bounds it.
[[nodiscard]] boost::asio::awaitable<usage::Read> read_usage(framework::App& app, engines::EngineId engine,
                                                             std::string account,
                                                             std::optional<profiles::Profile> profile,
                                                             engines::EngineReadiness row, CapacitySeams seams);
}  // namespace detail

}  // namespace corvane::agents
