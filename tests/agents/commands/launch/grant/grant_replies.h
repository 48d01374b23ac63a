#pragma once

// The grant route and a grant reply the platform sends for a good grant,
// shared by the reply tests and the start tests.

#include <string>

namespace corvane::agents::commands {

inline const std::string grant_route = "/api/corvane/desktop/session/grant";
inline const std::string good_reply =
    R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},"actions":["read"],"server":{"url":"https://mcp"}}})";

}  // namespace corvane::agents::commands
