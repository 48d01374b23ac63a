#pragma once

// The browser tool server's wire forms: the tool catalogue and the JSON-RPC
// answer lines (a reply's MCP result is Reply::to_mcp).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/browser_tools/reply.h"

namespace corvane::agents::browser_tools {

inline constexpr std::string_view server_name = "redezidid_browser";

[[nodiscard]] nlohmann::ordered_json why_schema();
// The element target's schema with `extra` (name to schema) appended in order.
[[nodiscard]] nlohmann::ordered_json target_schema(const nlohmann::ordered_json& extra);
// The eight tool descriptors, built anew on every call.
[[nodiscard]] nlohmann::ordered_json tools_list();

// Compact answer lines, without a line end.
[[nodiscard]] std::string rpc_result(const nlohmann::ordered_json& id, const nlohmann::ordered_json& result);
[[nodiscard]] std::string rpc_error(const nlohmann::ordered_json& id, std::int64_t code, std::string_view message);

}  // namespace corvane::agents::browser_tools
