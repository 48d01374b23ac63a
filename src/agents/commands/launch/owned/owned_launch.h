#pragma once

// The launch settings of an agent the platform owns: read afresh from the
// platform for every start attempt, checked against the sign-in, and the
// small value steps of the prepared start that work on them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/commands/launch/owned/owned_agents.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents {
class SessionsState;
}
namespace corvane::machine {
class MachineState;
}
namespace corvane::rt {
class Runtime;
}
namespace corvane::agents::engines {
struct EngineSpec;
}

namespace corvane::agents::commands {

inline constexpr std::string_view unreachable_settings_text =
    "Could not reach Corvane to check this agent’s settings. Retrying.";

struct AgentLaunch {
    auth::AuthContext auth;
    OwnedAgent agent;
    profiles::AgentBinding binding;
    // Whose recorded folders the agent starts with: its parent's for a worker.
    profiles::BindingKey folder_key;
    // A worker agent's parent key and index.
    std::optional<std::pair<profiles::BindingKey, std::uint32_t>> worker;
    nlohmann::ordered_json settings;  // the platform's agent document
};

// What the settings read gives; the caller adds the binding, folder key
// and worker link from the accounts registry.
struct LaunchLookup {
    auth::AuthContext auth;
    OwnedAgent agent;
    nlohmann::ordered_json settings;
};

// The check of an agent-settings reply for the requested workspace and
// agent; run it under the sign-in fence.
[[nodiscard]] std::expected<LaunchLookup, std::string> validate_agent_launch(int status,
                                                                             const nlohmann::ordered_json& body,
                                                                             const auth::AuthContext& context,
                                                                             std::uint64_t group, std::uint64_t agent);

// Told the HTTP status and headers of every answer the platform gave.
using StatusNote = std::function<void(int status, const net::ResponseHeaders& headers)>;

// GET "workspace/agent" under the current sign-in through machine
// presence's shared client, 15 s at most; no cache, no retry. Every answer
// goes to `note_status`, or to machine presence's back-off when it is
// empty; a 429 starts that back-off. Needs `auth::AuthState` and
// `machine::MachineState` in `app`.
[[nodiscard]] boost::asio::awaitable<std::expected<LaunchLookup, SettingsRefusal>> lookup_agent_launch(
    framework::App& app, std::uint64_t group, std::uint64_t agent, StatusNote note_status = {});
// The same on the states themselves, which outlive the call; the fenced
// judgement runs on `runtime`'s blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<LaunchLookup, SettingsRefusal>> lookup_agent_launch(
    rt::Runtime& runtime, auth::AuthState& auth, machine::MachineState& machine, std::uint64_t group,
    std::uint64_t agent, StatusNote note_status = {});

// The launch's sign-in, none without launch settings.
[[nodiscard]] std::optional<auth::AuthContext> launch_auth_context(const std::optional<AgentLaunch>& launch);

// Where an owned start keeps its custody records: the custody folder, or
// the data folder itself while an epoch-0 agent still runs in the legacy
// layout. None without launch settings. Takes the index lock once; the data
// folder is the sessions'.
[[nodiscard]] std::optional<std::filesystem::path> launch_custody_dir(const std::optional<AgentLaunch>& launch,
                                                                      const session::AgentProvenance& provenance,
                                                                      const session::SessionAnchor& anchor,
                                                                      SessionsState& sessions);

// The given id, or a new random one.
[[nodiscard]] std::string start_session_id(std::optional<std::string> sid);

// The given hint, or how to sign the engine in from Terminal.
[[nodiscard]] std::string sign_in_hint(std::optional<std::string> hint, const engines::EngineSpec& engine);

// A recorded exact selection that still asks for this model and effort.
[[nodiscard]] bool pinned_selection(const std::optional<model_selection::Selection>& selection,
                                    const std::optional<std::string>& model, const std::optional<std::string>& effort);
[[nodiscard]] bool capacity_selection(const std::optional<model_selection::Selection>& selection);

// The Codex configuration text with the selection's deep-work policy
// applied; a refusal passes unchanged.
[[nodiscard]] std::expected<std::string, std::string> deep_work_config(
    std::expected<std::string, std::string> config, const std::optional<model_selection::Selection>& selection);

}  // namespace corvane::agents::commands
