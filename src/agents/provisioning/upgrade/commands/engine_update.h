#pragma once

// The page command that updates one engine's tools.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/provisioning/upgrade/upgrade.h"

namespace corvane::agents::commands {
// The page command "agent_engine_update"; the order "engine_update" runs it too.
[[nodiscard]] boost::asio::awaitable<std::expected<upgrade::EngineUpdate, std::string>> agent_engine_update(
    framework::App& app, std::string engine);
}  // namespace corvane::agents::commands
