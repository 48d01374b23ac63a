#pragma once

// One prepared start from its entry waits to the registered session: the
// account and engine checks, the account choice, folders and metadata, the
// tool grant, then the adapter's spawn behind its last-moment checks, the
// session's start, completion and registration, or the retirement of the
// failed attempt.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/prepared/prepared_start.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::engines {
enum class EngineId : std::uint8_t;
}

namespace corvane::agents::commands {

// The seed's launch-authority slot carries captures back to the caller; a
// launch reason chosen for this attempt lives in this call's copy only.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, model_selection::StartFailure>>
start_prepared_session(framework::App& app, StartRequest request, StartSeed seed, std::optional<AgentLaunch> launch,
                       std::optional<model_selection::Selection> selection,
                       std::optional<ReservationKey> reservation, engines::EngineId engine);

}  // namespace corvane::agents::commands
