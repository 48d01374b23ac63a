#pragma once

// What the inbox asks of the agent supervisor: a replan after a final post,
// and whether an ask for an ended session waits for its agent's restart.
// TODO(agent supervisor): the supervisor replaces these stand-ins; no ask
// is parked and a replan does nothing.

#include <cstdint>

namespace corvane::agents::inbox {
struct Deliverable;
}

namespace corvane::agents::supervisor {

// One replan soon; returns at once.
template <typename App>
void schedule_replan(App& app) {
    static_cast<void>(app);
}
// Whether asks of agent `agent` are parked rather than failed.
template <typename App>
[[nodiscard]] bool parks(App& app, std::uint64_t agent) {
    static_cast<void>(app);
    static_cast<void>(agent);
    return false;
}
template <typename App>
void park(App& app, const inbox::Deliverable& ask) {
    static_cast<void>(app);
    static_cast<void>(ask);
}

inline constexpr bool hooks_are_stand_ins = true;

}  // namespace corvane::agents::supervisor
