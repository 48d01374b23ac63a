#pragma once

// What the start entry swaps in tests: resource protection's park and the
// context refreshes under way.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/state.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/session/records/session.h"
#include "agents/session/object/port.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::resources::runner {

// Resource protection's verdict on a start, where the program's own
// (resources::runner::may_start) is swapped out.
class StartPark {
public:
    virtual ~StartPark() = default;
    // None: the start may go on. For a start that is not automatic the
    // key's park, quarantine and recovery records are cleared and none is
    // returned; an automatic start of a parked key gets the reason.
    [[nodiscard]] virtual std::optional<std::string> may_start(std::string_view key, bool automatic) = 0;
};

}  // namespace corvane::agents::resources::runner

namespace corvane::agents::context_refresh {

class PendingRefreshes {
public:
    virtual ~PendingRefreshes() = default;
    // Agents whose context refresh is under way.
    [[nodiscard]] virtual std::set<std::uint64_t> pending_agents() = 0;
};

}  // namespace corvane::agents::context_refresh

namespace corvane::agents::commands {

using StartResult = std::expected<session::SessionSummary, std::string>;

// The launch task's body: the admitted start over the bound account and its
// backups. It owns both permits and releases them when it ends.
using AdmittedStart = std::function<boost::asio::awaitable<StartResult>(
    framework::App&, StartRequest, StartSeed, std::optional<personal_jobs::LaunchPermit>, launch::Permit)>;

}  // namespace corvane::agents::commands
