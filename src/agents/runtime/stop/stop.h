#pragma once

// Stopping the agent side without the orderly quit.

namespace corvane::framework {
class App;
}

namespace corvane::agents {

// Kills every agent session's process group and every engine sign-in child
// at once and marks the agent side stopping; does nothing when the agent
// state is not registered. Never waits for a lock another thread holds:
// sessions it cannot reach are killed through the process layer's record
// of live groups. Any thread, while the program ends.
void emergency_stop(framework::App& app);

}  // namespace corvane::agents
