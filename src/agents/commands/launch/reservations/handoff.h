#pragma once

// The last step of an admitted hand-off.

#include <memory>
#include <vector>

#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/session/object/port.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::launch {

// Ends the agent's hand-off with the supervisor, republishes the session
// list and releases the permit before the successor takes the blocked
// session's queued inputs, so the agent is never left reserved behind a
// session that already runs.
void activate_handoff(Permit permit, const std::shared_ptr<session::Session>& session,
                      std::vector<session::QueuedInput> inputs, const session::SessionAnchor& anchor,
                      framework::App& app);

}  // namespace corvane::agents::launch
