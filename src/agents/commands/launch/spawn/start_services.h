#pragma once

// What a start uses of neighbours that have not landed, gathered in one
// object the application holds: the supervisor's notes and checks, the
// broker, the resource enforcer, the refresh check and the account-limits
// hooks. Every member starts as the program's default (a no-op or the
// stand-in); tests put recording doubles in its place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/account_choice.h"
#include "agents/commands/launch/attempts/attempt_neighbours.h"
#include "agents/commands/launch/grant/broker_neighbours.h"
// Start entry.
#include "agents/commands/launch/entry/entry_neighbours.h"
#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/commands/launch/checks/start_neighbours.h"
#include "agents/queue/context_refresh/context_refresh.h"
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

namespace corvane::agents::broker {

// How the wait for a session's grant at the broker ended.
enum class GrantWait : std::uint8_t { ready, gone, timed_out };

// What a started session and the retirement of an attempt use of the
// broker, beside what the grant itself uses (`StartBroker`).
class SessionGrants {
public:
    virtual ~SessionGrants() = default;
    // Waits at most `limit` for the session's remote grant of the current
    // attempt to be ready.
    [[nodiscard]] virtual boost::asio::awaitable<GrantWait> wait_ready(std::string sid,
                                                                      std::chrono::milliseconds limit) = 0;
    // A fresh brokered entry for the session; the error text when it cannot.
    [[nodiscard]] virtual std::expected<session::Json, std::string> rotate_entry(const std::string& sid) = 0;
    // Revokes the session's grant, reserved for its provenance; true when the
    // platform confirmed it.
    [[nodiscard]] virtual boost::asio::awaitable<bool> revoke_reserved(
        std::string sid, std::optional<session::AgentProvenance> provenance) = 0;
};

}  // namespace corvane::agents::broker

namespace corvane::agents::supervisor {

// What a start asks of the supervisor at its spawn and completion.
class StartGate {
public:
    virtual ~StartGate() = default;
    // Under the supervisor lock: whether the agent may start now, else the
    // refusal text.
    [[nodiscard]] virtual std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) = 0;
    virtual void clear_refusal_detail(std::uint64_t agent) = 0;
};

}  // namespace corvane::agents::supervisor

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
