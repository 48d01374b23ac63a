#pragma once

// Engine sign-in bookkeeping values kept in the agents state, one per
// engine: the current attempt, its last reported state and its child.

#include <chrono>
#include <cstdint>
#include <sys/types.h>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/process.h"

namespace corvane::agents::login {

// How long an attempt counts as running.
inline constexpr std::chrono::seconds attempt_window{300};
inline constexpr std::chrono::seconds headless_attempt_window{600};

// One sign-in attempt in progress.
struct LoginWatch {
    std::uint64_t generation = 0;  // unique in the process; 0 is never handed out
    std::chrono::steady_clock::time_point deadline{};
};
// The progress of one engine sign-in, as its JSON (tagged by "state"), as
// the sign-in flows report it.
using LoginState = nlohmann::ordered_json;
// A sign-in child: a plain process group id, or a shared process tree.
// Dropping it releases the handle; it kills nothing.
using LoginChild = std::variant<pid_t, process::ProcessTree>;

// SIGKILL to the child's whole group; a group already gone needs nothing.
void kill_child(const LoginChild& child);

}  // namespace corvane::agents::login
