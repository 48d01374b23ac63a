#pragma once

// The start planner: a pure function from the supervisor record, the time
// and the session facts to the stops, deliveries, refusals, holds and wakes
// a replan carries out.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "agents/session/object/port.h"
#include "agents/supervisor/state.h"

namespace corvane::agents::supervisor {

struct StartAction {
    std::vector<std::uint64_t> requests;
    Agent agent = 0;
    std::uint64_t group = 0;
    std::uint64_t ownership_epoch = 0;
    friend bool operator==(const StartAction&, const StartAction&) = default;
};
struct StopAction {
    StopReason reason;
    std::string sid;
    friend bool operator==(const StopAction&, const StopAction&) = default;
};
struct NeedsYouAction {
    Agent agent = 0;
    Reason reason = Reason::unknown;
    friend bool operator==(const NeedsYouAction&, const NeedsYouAction&) = default;
};
struct RefuseAction {
    Agent agent = 0;
    Reason reason = Reason::unknown;
    friend bool operator==(const RefuseAction&, const RefuseAction&) = default;
};
struct DeliverAction {
    std::string sid;
    Agent agent = 0;
    friend bool operator==(const DeliverAction&, const DeliverAction&) = default;
};
using Action = std::variant<StartAction, StopAction, NeedsYouAction, RefuseAction, DeliverAction>;

// Any of these forbids every start.
struct Holds {
    bool quitting = false;
    bool app_updating = false;
    bool engine_updating = false;
    bool signed_out = false;
    bool machine = false;  // admission closed, or a machine-wide reason
    [[nodiscard]] bool any() const { return quitting || app_updating || engine_updating || signed_out || machine; }
};

// A wake holds its start slot this long, in whole seconds.
inline constexpr std::chrono::seconds wake_hold{89};

// `facts` newest first.
[[nodiscard]] std::vector<Action> plan(const Supervisor& record, Instant now, const std::vector<SessionFacts>& facts,
                                       const Holds& holds);

}  // namespace corvane::agents::supervisor
