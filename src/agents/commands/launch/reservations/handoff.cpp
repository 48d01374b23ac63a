/*
 * Closes a hand-off in a fixed order: supervisor, session list, permit, queued inputs.
 */
#include "agents/commands/launch/reservations/handoff.h"

#include "agents/runtime/live/session_list.h"
#include "agents/session/object/object.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/supervisor/hooks.h"

namespace corvane::agents::launch {

void activate_handoff(Permit permit, const std::shared_ptr<session::Session>& session,
                      std::vector<session::QueuedInput> inputs, const session::SessionAnchor& anchor,
                      framework::App& app) {
    // Other anchors have no agent to finish with the supervisor; the remaining steps run
    // regardless.
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind))
        supervisor::finish_handoff(app, agent->agent);
    emit_sessions(app);
    { const auto released = std::move(permit); }
    // The block above has already destroyed the permit, so input accepted here finds the agent
    // unreserved.
    session->accept_handoff(std::move(inputs));
}

}  // namespace corvane::agents::launch
