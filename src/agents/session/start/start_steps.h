#pragma once

// Inside the start: what its steps share. The run lives in the frame of
// `Session::try_start_typed`, which awaits every step, so steps take it by
// reference.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/session/start/start.h"

namespace corvane::agents::session {

struct StartRun {
    StartSpec spec;
    std::shared_ptr<Session> session;
    StartupGuard guard;
    bool agent_anchored = false;
    // Started before the session existed; handed to the first open.
    std::optional<process::OwnedChild> early_child;
};

// Empty: the start goes on. A value: the start ends with it.
using StepEnd = std::optional<std::expected<std::shared_ptr<Session>, model_selection::StartFailure>>;

// The failure carrying the session's summary as it is now.
[[nodiscard]] StepEnd failed_start(const StartRun& run, model_selection::StartFailure failure);

// The engine conversation: open the adapter, then load or start one.
[[nodiscard]] boost::asio::awaitable<StepEnd> start_conversation(StartRun& run);
// After the conversation: gate, model pick, requested options, the
// commands wait and the confirmations.
[[nodiscard]] boost::asio::awaitable<StepEnd> start_options(StartRun& run);

}  // namespace corvane::agents::session
