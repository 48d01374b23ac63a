#pragma once

// Stopping the agent side without the orderly quit.

namespace corvane::framework {
class App;
}

namespace corvane::agents {

// Kills every agent session's process group and every engine sign-in child
// at once; does nothing when the agent state is not registered. GUI thread,
// while the event loop ends.
void emergency_stop(framework::App& app);

}  // namespace corvane::agents
