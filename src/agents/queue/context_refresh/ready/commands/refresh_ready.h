#pragma once

// The switch-time check of a prepared context-refresh successor: its launch
// decision re-derived from the current settings.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::framework {
class App;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::commands {

inline constexpr std::string_view ready_not_agent = "Not a named agent.";
inline constexpr std::string_view ready_setup_changed = "The agent's setup changed while preparing.";
inline constexpr std::string_view ready_unknown_engine = "Unknown engine.";
inline constexpr std::string_view ready_no_readiness = "could not confirm the selected AI Engine account before starting";
inline constexpr std::string_view ready_permission_changed =
    "The agent's permission preference changed during preparation.";
inline constexpr std::string_view ready_no_selection = "Missing prepared model selection.";
inline constexpr std::string_view ready_selection_changed = "The agent's model selection changed during preparation.";
inline constexpr std::string_view ready_identity_changed = "The provider account changed during preparation.";
inline constexpr std::string_view ready_no_binding =
    "choose an AI Engine account for this agent in Agents on this computer";
inline constexpr std::string_view ready_choice_changed =
    "this agent’s account choice changed — reconcile it in Agents and start afresh";

// Success or the first refusal, the checks in a fixed order so the text
// names the first thing that changed. Reads the agent's launch settings
// from the platform and refreshes the engine's readiness; takes the
// supervisor's, the registries' and the session's locks one at a time.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> validate_refresh_ready(
    framework::App& app, std::shared_ptr<session::Session> successor);

}  // namespace corvane::agents::commands
