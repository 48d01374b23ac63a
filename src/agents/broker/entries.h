#pragma once

// The MCP server entries engines are given: this executable in broker-client
// mode, pointed at the socket and carrying the handle; and their Codex
// configuration form.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"

namespace corvane::agents::broker {

[[nodiscard]] nlohmann::ordered_json mcp_entry_named(std::string_view name, const std::filesystem::path& executable,
                                                     const std::filesystem::path& socket, std::string_view handle);
// "corvane_session_" and the ASCII letters and digits of `text`.
[[nodiscard]] std::string named_server(std::string_view text);
// {"features":{"apps":false},"mcp_servers":{…}} as compact JSON.
[[nodiscard]] std::expected<std::string, std::string> codex_config(const std::vector<nlohmann::ordered_json>& servers,
                                                                   bool has_own_entry);
[[nodiscard]] std::optional<std::string> injection_blocked_by_config(
    engines::EngineId engine, const std::optional<engines::CorvaneTools>& account_tools);

}  // namespace corvane::agents::broker
