#pragma once

// Publishing the session list to the pages: "agent:sessions" carries the
// whole list, "agent:session-changes" the sessions changed since the last
// push. Changes are coalesced over 50 ms by one emitter task and sent only
// under the current sign-in.

#include <chrono>
#include <optional>
#include <vector>

#include "agents/session/records/session.h"
#include "agents/session/records/session_events/events.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}

namespace corvane::agents {

class SessionsState;

inline constexpr std::chrono::milliseconds session_emit_window{50};

// Queues the change (none: a full-list request) and starts the emitter when
// none runs. Any thread.
void emit_sessions(framework::App& app, std::optional<session::SessionSummary> changed = std::nullopt);

// Builds, filters and emits one batch, then refreshes the update's note.
// Blocking: run it on the blocking pool.
void publish_sessions(framework::App& app, session_events::Batch batch);

// The full, decorated session list, newest first.
[[nodiscard]] std::vector<session::SessionSummary> session_list(SessionsState& sessions,
                                                                context_refresh::RefreshState& refresh);

// Who may see a session: one private to its owner only under the owner's
// sign-in; the rule under a context taken once (none: signed out).
[[nodiscard]] bool visible_under(const session::SessionSummary& summary,
                                 const std::optional<auth::AuthContext>& context);
// Under the current sign-in.
[[nodiscard]] bool visible_summary(framework::App& app, const session::SessionSummary& summary);

}  // namespace corvane::agents
