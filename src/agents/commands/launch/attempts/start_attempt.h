#pragma once

// One start attempt up to the prepared start: the reservation is this
// agent's, the engine is known and not being updated, an owned agent's
// settings are fresh from the platform and still allow the start, and the
// model selection is resolved, with a continued conversation kept only when
// it ran under the same exact model and effort. Nothing exists yet that a
// refusal must undo.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/prepared/prepared_start.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/commands/launch/model_selection/model_selection.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

inline constexpr std::string_view sleeping_text = "This agent is sleeping. Wake it before starting a session.";
inline constexpr std::string_view setup_unfinished_text =
    "agent ownership changed or setup is unfinished — reopen setup";
inline constexpr std::string_view headless_permission_text = "It needs Full permission to run on a headless computer.";
inline constexpr std::string_view fresh_conversation_note =
    "the agent’s current model or effort changed; starting a fresh conversation";

// What the prepared start is given for one attempt.
struct PreparedAttempt {
    StartRequest request;
    StartSeed seed;
    std::optional<AgentLaunch> launch;
    std::optional<model_selection::Selection> selection;
    std::optional<ReservationKey> reservation;
    engines::EngineId engine{};
};

// Needs `AgentsState` and `auth::AuthState` in `app`; the start services
// give the supervisor's gate and notes. The permit is lent: the engine it
// enters is left when the permit goes.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedAttempt, model_selection::StartFailure>> prepare_attempt(
    framework::App& app, StartRequest request, StartSeed seed, launch::Permit& permit);

// The prepared attempt handed to the prepared start.
[[nodiscard]] boost::asio::awaitable<AttemptResult> start_session_once(framework::App& app, StartRequest request,
                                                                       StartSeed seed, launch::Permit& permit);

}  // namespace corvane::agents::commands
