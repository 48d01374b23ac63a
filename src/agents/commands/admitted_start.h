#pragma once

// The body of a start's launch task: the requested account first, then, for
// a candidate refusal under a captured launch authority, the binding's
// backups billed like it, one after another. This is where a typed start
// failure becomes the text the caller sees, and where the supervisor hears
// how the start went.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/lane_permit.h"
#include "agents/commands/start_request.h"
#include "agents/commands/start_seed.h"
#include "agents/launch/reservations.h"
#include "agents/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

// Owns both permits until it returns: the lane's (private-lane starts only)
// and the agent's launch reservation, lent to every attempt.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> start_session_admitted(
    framework::App& app, StartRequest request, StartSeed seed, std::optional<personal_jobs::LaunchPermit> lane_permit,
    launch::Permit permit);

}  // namespace corvane::agents::commands
