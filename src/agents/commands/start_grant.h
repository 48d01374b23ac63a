#pragma once

// The session's scoped tool grant at start: the platform grants tools for
// this session alone, the broker registers the grant under a fresh handle,
// and the engine gets an entry that runs this program as the broker's
// client. A failed grant refuses an agent's start and lets a person's own
// session start without brokered tools.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/broker_neighbours.h"
#include "agents/commands/start_checks.h"
#include "agents/engines/readiness.h"
#include "agents/model_selection.h"
#include "agents/session.h"

namespace corvane::auth {
class AuthState;
}
namespace corvane::machine {
class MachineState;
}

namespace corvane::agents::commands {

inline constexpr std::string_view grant_path = "desktop/session/grant";

// A grant reply's envelope: success on 2xx with "status" not false.
[[nodiscard]] std::expected<broker::GrantReply, broker::MintError> read_grant_reply(int status,
                                                                                    std::string_view body);

// A temporary failure (408, 429, 5xx, or the platform not reached) notes
// nothing; any other notes the refusal's word and is plain.
[[nodiscard]] model_selection::StartFailure mint_failure(const broker::MintError& error, std::string text,
                                                         const RefusalContext& context);

struct GrantStart {
    broker::GrantSubject subject;
    std::optional<session::AgentProvenance> provenance;
    // The account's engine configuration would merge over a brokered entry.
    std::optional<std::string> injection_block;
    std::optional<engines::CorvaneTools> account_tools;
    std::vector<session::Json> google_servers;  // an owned launch's
    RefusalContext refusal;
};

struct GrantOutcome {
    bool minted = false;
    session::CorvaneToolsState tools;  // the unbrokered state when not minted
    // Brokered entry, workspace-secrets entry, Google servers, each when present.
    std::vector<session::Json> servers;
};

// Steps 1 to 7 of the grant. After a refusal nothing is left registered.
[[nodiscard]] boost::asio::awaitable<std::expected<GrantOutcome, model_selection::StartFailure>> start_grant(
    auth::AuthState& auth, machine::MachineState& machine, broker::StartBroker& broker, GrantStart start);

}  // namespace corvane::agents::commands
