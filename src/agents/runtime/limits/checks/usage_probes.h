#pragma once

// Usage probes: which accounts are worth a limits read, one capacity check
// queued for each, and what a finished read writes onto the stored rows,
// the remembered limits and the probe bookkeeping.

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/capacity/usage/read.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents {

namespace capacity {
class CapacityState;
}
namespace engines {
struct EnginesState;
}

// How long a session start waits for its account's check.
inline constexpr std::chrono::seconds account_limits_wait{6};

struct ProbeRoutine {
    friend bool operator==(const ProbeRoutine&, const ProbeRoutine&) = default;
};
struct ProbeAll {
    friend bool operator==(const ProbeAll&, const ProbeAll&) = default;
};
struct ProbeOneAccount {
    engines::EngineId engine = engines::EngineId::claude;
    std::string account;
    friend bool operator==(const ProbeOneAccount&, const ProbeOneAccount&) = default;
};
using ProbeTarget = std::variant<ProbeRoutine, ProbeAll, ProbeOneAccount>;

// Queues the wanted accounts' checks and returns; waits for none of them.
// Takes `engines`, `sessions` and `catalogs`, one at a time and briefly.
void probe_usage(framework::App& app, bool force, ProbeTarget target);
// A routine probe: the prober start-up gives the readiness refresh.
void probe_due_usage(framework::App& app);

// Queues one account and waits for its answer at most `account_limits_wait`;
// the outcome lands in the remembered limits either way.
[[nodiscard]] boost::asio::awaitable<void> refresh_account_limits(framework::App& app, engines::EngineId engine,
                                                                  std::string account);

// Records one finished check at `clock`'s time; `took` is for the log only.
// Called by the check task, under `capacity_sync`.
void record_usage_probe(rt::Clock& clock, capacity::CapacityState& capacity, engines::EnginesState& engine_state,
                        engines::EngineId engine, const std::string& account, const usage::Read& outcome,
                        std::chrono::nanoseconds took);

}  // namespace corvane::agents
