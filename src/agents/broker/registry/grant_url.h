#pragma once

// Which MCP server addresses the platform may hand out with a credential:
// https to any host, or http to this computer's loopback only, never with a
// user name, password or fragment. Anything else would send the credential
// somewhere the platform does not stand behind.

#include <string_view>

namespace corvane::agents::broker {

[[nodiscard]] bool mcp_url_allowed(std::string_view url);

}  // namespace corvane::agents::broker
