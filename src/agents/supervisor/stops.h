#pragma once

// The platform's stop orders and restarts of agent sessions. A restart
// closes the session, kills its process group when the close hangs, and
// then lets the next replan start the agent once.

#include <cstdint>
#include <memory>
#include <vector>

#include "agents/supervisor/state.h"

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::supervisor {

// Without a sign-in the rows are dropped. The caller replans.
void apply_stops(framework::App& app, std::vector<StopRow> stops);
// Returns at once; the close, the kill and the notices run in tasks.
void restart_session(framework::App& app, const std::shared_ptr<session::Session>& session, Agent agent,
                     std::uint64_t ownership_epoch);
// True when the session's receipt latch was set and a restart began.
bool restart_latched(framework::App& app, const std::shared_ptr<session::Session>& session);

}  // namespace corvane::agents::supervisor
