#pragma once

// The agent side's states, registered together: start-up and the tests that
// assemble part of the agent side register the same set the same way.

#include "agents/runtime/state/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

// Registers the agents state and every subsystem state it hands its stores
// to. Once per application.
void manage_states(framework::App& app, Stores stores, StateDeps deps);

}  // namespace corvane::agents
