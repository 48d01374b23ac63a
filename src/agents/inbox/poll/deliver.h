#pragma once

// The delivery of one inbox ask: a turn of its session, a parked ask for
// the agent's next session, or a failure notice. Part of the poll's
// library (it holds asks back for the refresh engine); the supervisor hands
// its parked asks here through the actions start-up gives it.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/runtime/state/inbox/siblings.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}
namespace corvane::agents::session {
struct AgentProvenance;
}

namespace corvane::agents::inbox {

inline constexpr std::string_view no_live_session = "no live session for this ask";

// What becomes of one ask fetched under `sign_in`.
[[nodiscard]] boost::asio::awaitable<void> deliver(framework::App& app, Deliverable ask, auth::AuthContext sign_in);
// Whether an agent's session belongs to the person of `context`.
[[nodiscard]] bool owned_by(const std::optional<session::AgentProvenance>& provenance, const auth::AuthContext& context);

}  // namespace corvane::agents::inbox
