#pragma once

// Engine sign-in bookkeeping values kept in the agents state.
// TODO(engine sign-in): the sign-in flows fill these; the stand-ins hold
// what the flows will give them.

#include <cstdint>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace corvane::agents::login {

// One sign-in attempt in progress.
struct LoginWatch {
    std::uint64_t attempt = 0;
};
// The progress of one engine sign-in, as its JSON (tagged by "state").
using LoginState = nlohmann::ordered_json;
// A sign-in child process group.
struct LoginChild {
    pid_t group = 0;
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::login
