#pragma once

// What the supervisor does through the modules above it: the inbox, restart
// recovery, the refresh engine, the resource runner, the free-space watch
// and the start checks. Start-up passes the program's to `init`; the
// supervisor sits below all six.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}
namespace corvane::agents::engines {
struct EngineReadiness;
}
namespace corvane::agents::inbox {
struct Deliverable;
enum class Ends : std::uint8_t;
}
namespace corvane::agents::usage {
struct AvailabilityBlock;
}
namespace corvane::agents::resources::runner {
struct ParkSnapshot;
}

namespace corvane::agents::supervisor {

enum class Reason : std::uint8_t;
struct StopReason;

struct Actions {
    // The inbox: a parked ask delivered to its session under a sign-in;
    // the failure notice of an ask (its reason, and what it does to an
    // input the queue holds); the notice of one an admission block kept
    // from starting. Both answer through the inbox's gate.
    std::function<boost::asio::awaitable<void>(framework::App&, inbox::Deliverable, auth::AuthContext)> deliver;
    std::function<boost::asio::awaitable<void>(framework::App&, inbox::Deliverable, std::string, inbox::Ends)> fail;
    std::function<boost::asio::awaitable<void>(framework::App&, inbox::Deliverable, usage::AvailabilityBlock,
                                               inbox::Ends)>
        fail_admission;
    // Restart recovery: stops the unfinished operations of an agent (every
    // agent when none), whoever owns them.
    std::function<void(framework::App&, std::optional<std::uint64_t>, const StopReason&)> suppress_recovery;
    // The refresh engine: a pass for every due operation, the cancel of one
    // agent's operations, the agents whose refresh is open.
    std::function<void(framework::App&)> kick_refresh;
    std::function<void(framework::App&, std::uint64_t agent)> cancel_refresh;
    std::function<std::set<std::uint64_t>(framework::App&)> pending_refresh_agents;
    // The resource runner's parks (none without a runner), and the clear of
    // one by its key and park time; true when it held that park.
    std::function<std::optional<std::vector<resources::runner::ParkSnapshot>>(framework::App&)> runner_parks;
    std::function<bool(framework::App&, const std::string& key, std::uint64_t at)> clear_park;
    // Whether the free-space watch holds the disk; false without a watch.
    std::function<bool(framework::App&)> disk_held;
    // The start checks: why the account's readiness keeps an agent from
    // starting, none when it passes. Called under the supervisor's lock, so
    // it reads nothing but its arguments.
    std::function<std::optional<Reason>(const engines::EngineReadiness&, std::string_view account)> readiness_reason;

    [[nodiscard]] bool complete() const {
        return deliver && fail && fail_admission && suppress_recovery && kick_refresh && cancel_refresh &&
               pending_refresh_agents && runner_parks && clear_park && disk_held && readiness_reason;
    }
};

// The actions of the registered supervisor; null without one. One missing
// is a fault of the program's assembly: it is logged and the program ends.
[[nodiscard]] const Actions* actions(framework::App& app);

}  // namespace corvane::agents::supervisor
