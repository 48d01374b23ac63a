#pragma once

// Who may launch an agent, continue its conversation or admit its next
// turn: comparisons of what an action was prepared under with what holds
// now. Each gives nothing or the sentence a person reads; only
// capture_launch_authority changes anything (it fills an empty slot).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/commands/launch/owned/owned_agents.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "agents/capacity/usage/usage.h"
#include "auth/state.h"

namespace corvane::agents::commands {

// Same API origin, access token, user (both absent or equal) and
// generation: a refreshed token is another sign-in.
[[nodiscard]] bool same_sign_in(const auth::AuthContext& a, const auth::AuthContext& b);

// The agent's home computer: "/home/id" of the settings, when unsigned.
[[nodiscard]] std::optional<std::uint64_t> home_machine_of(const nlohmann::ordered_json& settings);

// Before the headless menu acts on an entry built earlier. `machine` is
// this computer's platform id, none until registered.
[[nodiscard]] std::expected<void, std::string> verify_headless_control(
    const auth::AuthContext& captured_auth, const OwnedAgent& captured_agent, const auth::AuthContext& fresh_auth,
    const OwnedAgent& fresh_agent, std::optional<std::uint64_t> machine, std::optional<std::uint64_t> home_machine);

// The first capture pins sign-in and binding for the whole start; later
// captures must match.
[[nodiscard]] std::expected<void, std::string> capture_launch_authority(LaunchAuthoritySlot& slot,
                                                                        const auth::AuthContext& context,
                                                                        const profiles::AgentBinding& binding);

[[nodiscard]] std::expected<LaunchAuthority, std::string> handoff_launch_authority(
    const profiles::AgentBinding& binding, const std::expected<auth::AuthContext, std::string>& sign_in);

[[nodiscard]] std::expected<void, std::string> check_agent_continuation(
    const std::optional<session::AgentProvenance>& provenance, const OwnedAgent& agent);

// The result of the owned-agents read: the sign-in it ran under and the rows.
using OwnedAgentsRead = std::expected<std::pair<auth::AuthContext, std::vector<OwnedAgent>>, SettingsRefusal>;

// The agent's `allow_paid_usage`, or why its next turn may not run.
[[nodiscard]] std::expected<bool, usage::AvailabilityBlock> check_turn_owner(
    const OwnedAgentsRead& read, std::uint64_t agent, const std::optional<session::AgentProvenance>& provenance);

// Whether a conversation of the person's own private agent shows under
// this sign-in.
[[nodiscard]] bool source_visible(const auth::AuthContext& context,
                                  const std::optional<session::AgentProvenance>& provenance);

}  // namespace corvane::agents::commands
