#pragma once

// The tool boundary of a Google-helper session: which tools it may call and
// whether the engine's reported tool set keeps to it. Pure functions.
// `HelperBoundary::tools` holds the session's Google server names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/session/records/session.h"

namespace corvane::agents::google {

// The owning server of "mcp__{server}__{tool}" among `servers` and the
// tool's own name; none when no server or more than one matches.
struct ToolOwner {
    std::string server;
    std::string tool;
    friend bool operator==(const ToolOwner&, const ToolOwner&) = default;
};
[[nodiscard]] std::optional<ToolOwner> claude_owner(std::string_view tool_name, const std::vector<std::string>& servers);

// Every tool of the session's own server, and the read tools of its Google
// servers, when the call is attributed to the server its name points to.
[[nodiscard]] bool helper_allows(const std::optional<std::string>& tool, const std::optional<std::string>& server,
                                 const session::HelperBoundary& boundary);

// `observed` is the init message's tool list {"tools", "mcp_servers",
// "skills", "plugins", "slash_commands", "agents", "permissionMode", ...}.
// None when it keeps to the boundary, else the first difference.
[[nodiscard]] std::optional<std::string> boundary_of(const nlohmann::ordered_json& observed,
                                                     const session::HelperBoundary& boundary);

// The `_meta` object that confines a Claude session to the given Google
// servers' read tools (none for an engine step): the engine's own tools
// denied, and its init message passed on.
[[nodiscard]] nlohmann::ordered_json claude_boundary(const std::vector<std::string>& servers);

}  // namespace corvane::agents::google
