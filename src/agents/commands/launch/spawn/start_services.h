#pragma once

// What a start uses of the subsystems that sit beside or above it,
// gathered in one object the application holds: the supervisor's notes and
// checks, the broker, the resource enforcer, the refresh check and the
// account-limits hooks. Both constructors point them at the program's own
// (the plain one leaves the supervisor out, so that starts are refused as
// not ready); tests put recording doubles in their place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/account_choice.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/broker/start_broker/start_broker.h"
// Start entry.
#include "agents/commands/launch/entry/entry_neighbours.h"
#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/status/store_check.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::resources {
class Enforcer;
}
namespace corvane::agents::claude_token {
class Store;
}

namespace corvane::agents::commands {

class StartServices {
public:
    // No supervisor: agent starts are refused as not ready, nothing is
    // noted. Tests put their doubles in.
    StartServices();
    // The program's: the supervisor of `app` notes and checks every start.
    explicit StartServices(framework::App& app);
    ~StartServices();
    StartServices(const StartServices&) = delete;
    StartServices& operator=(const StartServices&) = delete;

    // The first phases' hooks; their `notes` and `admission_notes` are the
    // ones below (see `prepared()`).
    PreparedNeighbours neighbours;
    supervisor::RefusalNotes* notes = nullptr;
    supervisor::AdmissionNotes* admission_notes = nullptr;
    supervisor::StartGate* supervisor = nullptr;
    broker::StartBroker* broker = nullptr;
    broker::SessionGrants* grants = nullptr;
    resources::Enforcer* enforcer = nullptr;
    // Where a Claude account's long-lived token is read for the child.
    claude_token::Store* tokens = nullptr;

    // Queues a usage check of one account; the program's is the account
    // limits' probe.
    std::function<void(framework::App&, engines::EngineId, const std::string& account)> probe_account_usage;

    // Set by start-up: restart recovery and the refresh engine sit above
    // the start. A session's sink gives up an agent's recovered input with
    // `give_up` and reports each usage change to `on_usage`, the refresh
    // trigger. A refresh successor's operation must still be the one to
    // run (`validate_refresh`, the refresh engine's launch check under the
    // current sign-in); the refusal text else. A start with any of them
    // unset fails.
    using GiveUpHook =
        std::function<void(framework::App&, const session::AgentProvenance&, const session::TurnOrigin&)>;
    using UsageHook = std::function<void(framework::App&, const session::SessionSummary&)>;
    GiveUpHook give_up;
    UsageHook on_usage;
    std::function<std::expected<void, std::string>(const context_refresh::Launch&)> validate_refresh;

    // `neighbours` with this object's notes in it.
    [[nodiscard]] PreparedNeighbours prepared() const;

    // --- Sibling helpers add their neighbours' members below, each in a
    // block naming its area. ---

    // Attempts and the admitted start: the supervisor's start notes and the
    // saved input store's check. None means the program's default (no notes,
    // the store passes).
    supervisor::StartNotes* start_notes = nullptr;
    recovery::StoreCheck* store_check = nullptr;

    // Start entry. A null park asks the resource runner; a null refresh
    // set asks the refresh engine. A null `supervisor` above refuses
    // agent starts as not ready. An empty `admitted` runs the program's
    // admitted start.
    resources::runner::StartPark* park = nullptr;
    context_refresh::PendingRefreshes* refreshes = nullptr;
    AdmittedStart admitted;

private:
    struct Defaults;
    std::unique_ptr<Defaults> defaults_;
};

// The application's services, installed with their defaults on first use.
[[nodiscard]] StartServices& start_services(framework::App& app);

}  // namespace corvane::agents::commands
