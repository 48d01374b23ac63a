#pragma once

// The session's scoped tool grant at start: the platform grants tools for
// this session alone, the broker registers the grant under a fresh handle,
// and the engine gets an entry that runs this program as the broker's
// client. A failed grant refuses an agent's start and lets a person's own
// session start without brokered tools.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/broker/start_broker/start_broker.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/engines/readiness.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"
#include "agents/engines/workload/policy.h"

namespace corvane::auth {
class AuthState;
}
namespace corvane::machine {
class MachineState;
}
namespace corvane::rt {
class Runtime;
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

// Which entry the engine is given: an owned Codex session keeps the brokered
// entry in its own configuration under a session-named server; any other
// start may find its engine's configuration shadowing the entry.
struct ToolEntry {
    bool own_config = false;
    bool has_own_entry = false;
    std::optional<std::string> server_name;
    std::optional<std::string> injection_block;
};
// `codex_config_file` is the account's own configuration (the row's
// corvane_config); its read error refuses the start.
[[nodiscard]] std::expected<ToolEntry, model_selection::StartFailure> tool_entry(
    broker::StartBroker& broker, const std::string& sid, bool owned_tools, engines::EngineId engine,
    const std::filesystem::path& codex_config_file, const std::optional<engines::CorvaneTools>& account_tools);

struct GrantStart {
    broker::GrantSubject subject;
    std::optional<session::AgentProvenance> provenance;
    // The account's engine configuration would merge over a brokered entry.
    std::optional<std::string> injection_block;
    std::optional<engines::CorvaneTools> account_tools;
    std::vector<session::Json> google_servers;  // an owned launch's
    // The launch names its Google accounts (a list, maybe empty): a Claude
    // session keeps to the helper's tool boundary of these servers.
    bool google_helper = false;
    RefusalContext refusal;
    bool own_config = false;
    bool has_own_entry = false;
    const workload::Policy* policy = nullptr;  // the selection's deep-work policy
};

struct GrantOutcome {
    bool minted = false;
    // Brokered under the grant when minted, else the unbrokered state.
    session::CorvaneToolsState tools;
    // Brokered entry, workspace-secrets entry, Google servers, each when present.
    // Handed to the engine over the protocol; empty for an own-config start.
    std::vector<session::Json> servers;
    // An own-config start's servers, for the engine's merged_config_env.
    std::optional<std::string> codex_config;
    // Spawn phase: the servers an own-config start's configuration holds, so
    // a tool rebuild keeps its secrets and Google entries.
    std::vector<session::Json> config_servers;
};

// Steps 1 to 7 of the grant. After a refusal nothing is left registered.
// The grant is registered under the commit fence, on `runtime`'s blocking
// pool.
[[nodiscard]] boost::asio::awaitable<std::expected<GrantOutcome, model_selection::StartFailure>> start_grant(
    rt::Runtime& runtime, auth::AuthState& auth, machine::MachineState& machine, broker::StartBroker& broker,
    GrantStart start);

}  // namespace corvane::agents::commands
