#pragma once

// What the headless control endpoint asks of the top-bar agent actions:
// the endpoint takes one request from the bus and waits for its answer,
// the indicator does the work on the runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rt/oneshot.h"

namespace corvane::framework {
class App;
}

namespace corvane::headless {

// One Start or Stop from the menu, as the menu saw the agent.
struct AgentActionRequest {
    std::uint64_t generation = 0;
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t epoch = 0;
    std::string action;
};

// Empty on success, else the sentence the menu shows.
using AgentActionResult = std::optional<std::string>;

// Returns at once; the answer arrives on the channel. An empty function is
// an endpoint without agent actions.
using AgentController = std::function<rt::OneshotReceiver<AgentActionResult>(AgentActionRequest)>;

// Start-up passes the indicator's factory to the endpoint's plugin.
using AgentControllerFactory = std::function<AgentController(framework::App&)>;

}  // namespace corvane::headless
