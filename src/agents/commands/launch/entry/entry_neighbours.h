#pragma once

// What the start entry swaps in tests: the launch task's body, resource
// protection's park and the context refreshes under way (the last two are
// their own modules' interfaces).

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/state.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "agents/queue/context_refresh/pending_refreshes.h"
#include "agents/resources/runner/start_park.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::commands {

using StartResult = std::expected<session::SessionSummary, std::string>;

// The launch task's body: the admitted start over the bound account and its
// backups. It owns both permits and releases them when it ends.
using AdmittedStart = std::function<boost::asio::awaitable<StartResult>(
    framework::App&, StartRequest, StartSeed, std::optional<personal_jobs::LaunchPermit>, launch::Permit)>;

}  // namespace corvane::agents::commands
