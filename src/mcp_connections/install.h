#pragma once

// The MCP connections page's two commands: the listing of both tools and
// the install, which mints a credential, writes it into the tool's file
// under the sign-in's commit fence and revokes it when the write left it
// nowhere. One command runs at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/provisioning/shellenv/shellenv.h"
#include "auth/state.h"
#include "mcp_connections/config.h"
#include "mcp_connections/keys.h"
#include "mcp_connections/state.h"
#include "rt/runtime.h"

namespace corvane::mcp_connections {

struct InstallResult {
    ClientId client;
    std::optional<std::string> backup_path;
    std::uint64_t credential_id = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(const InstallResult& result);
[[nodiscard]] nlohmann::ordered_json to_json(const ConnectionRow& row);

// What an install reaches; each outlives the call. File work and the fenced
// commit run on `runtime`'s blocking pool.
struct InstallDeps {
    ConnectionsState& state;
    auth::AuthState& auth;
    rt::Runtime& runtime;
    KeyApi& keys;
};

[[nodiscard]] boost::asio::awaitable<std::expected<InstallResult, std::string>> install(
    InstallDeps deps, agents::shellenv::ShellEnv env, ClientId client);

// Claude Code first. Needs no sign-in and writes nothing.
[[nodiscard]] boost::asio::awaitable<std::vector<ConnectionRow>> list(ConnectionsState& state, rt::Runtime& runtime,
                                                                      agents::shellenv::ShellEnv env);

}  // namespace corvane::mcp_connections
