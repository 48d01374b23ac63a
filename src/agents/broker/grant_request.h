#pragma once

// The grant request body both the first mint and the renewal send, built
// from the session's start facts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agents/broker/start_broker/start_broker.h"
#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::agents::broker {

// Up to "invocation"; "this session names no workspace" without a group.
[[nodiscard]] std::expected<session::Json, std::string> grant_body(const GrantSubject& subject);
// The epoch an agent-owned session's request names; refusals "agent
// provenance is missing; start a fresh session", "agent sign-in changed".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
    const auth::AuthContext& context, const session::Json& body, const std::optional<session::AgentProvenance>& provenance);
void stamp_host_versions(session::Json& body);
// Whether the provenance was made under this sign-in.
[[nodiscard]] bool same_sign_in(const auth::AuthContext& context, const session::AgentProvenance& provenance);
// An agent-owned request: anchor "agent", or persona "my-agent".
[[nodiscard]] bool agent_owned(const session::Json& body);

}  // namespace corvane::agents::broker
