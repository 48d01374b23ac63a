#pragma once

// The engine adapter's latest version as the npm registry names it.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {
// The registry's latest version of the engine's adapter package, by npm.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> latest_adapter_version(
    const EngineSpec& spec, shellenv::ShellEnv env);
}  // namespace corvane::agents::engines
