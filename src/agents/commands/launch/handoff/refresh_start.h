#pragma once

// The start of a session that replaces an agent's session on the same
// account: a context-refresh successor or a recovery restart. The
// replacement must run the selection that was prepared and be confirmed
// ready by the platform.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::commands {

inline constexpr std::string_view refresh_no_owner = "The source session has no owner evidence.";
inline constexpr std::string_view refresh_not_agent = "Not a named agent.";
inline constexpr std::string_view refresh_no_binding = "The account binding is missing.";
inline constexpr std::string_view refresh_account_gone = "The source account is no longer assigned.";
inline constexpr std::string_view refresh_selection_changed = "The current model selection changed during preparation.";
inline constexpr std::string_view refresh_replacement_gone = "The prepared replacement disappeared.";
inline constexpr std::string_view refresh_unconfirmed = "The replacement's readiness could not be confirmed by Corvane.";
inline constexpr std::string_view refresh_memory = "context refresh; final evidence follows after promotion";

// The replacement, running, or the refusal; a replacement refused after it
// started keeps running for the caller to decide. `permit` is the agent's
// reservation the caller holds, lent to the start.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<session::Session>, std::string>> prepare_refresh(
    context_refresh::Launch launch, framework::App& app, session::SessionSummary source, launch::Permit& permit);

}  // namespace corvane::agents::commands
