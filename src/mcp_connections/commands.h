#pragma once

// The page commands mcp_connections_list and mcp_connection_install, from
// the registered states: answers as the page gets them, or the message.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "mcp_connections/config.h"

namespace corvane::framework {
class App;
}

namespace corvane::mcp_connections {

[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mcp_connections_list(
    framework::App& app);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mcp_connection_install(
    framework::App& app, ClientId client);

}  // namespace corvane::mcp_connections
