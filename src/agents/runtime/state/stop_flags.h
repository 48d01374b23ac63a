#pragma once

// Why the agent side stops and whether a quit holds new turns. Registered
// with the agents state; any thread.

#include <atomic>
#include <optional>

#include "agents/supervisor/reasons/reasons.h"
#include "rt/locked.h"

namespace corvane::agents {

struct StopFlags {
    // The first stop's reason; later stops keep it.
    rt::Locked<std::optional<supervisor::StopReason>> exit_reason_store;
    // Holds new turns while a quit waits for working agents (set through
    // `set_quit_hold`).
    std::atomic<bool> quit_hold{false};

    [[nodiscard]] std::optional<supervisor::StopReason> exit_reason() const { return exit_reason_store.copy(); }
};

}  // namespace corvane::agents
