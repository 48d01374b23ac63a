#pragma once

// The engine settings page's list and install commands.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/readiness.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

struct EnginesAsk {
    bool force = false;
    bool usage_only = false;
    std::optional<std::string> engine{};
    std::optional<std::string> profile{};
};

// The readiness rows: cached, recomputed with `force`, or, with
// `usage_only`, the cached rows after queueing usage probes.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_engines(
    framework::App& app, EnginesAsk ask);

// Installs the engine's pinned adapter version and answers its fresh row;
// the machine order "engine_install" runs the same body.
[[nodiscard]] boost::asio::awaitable<std::expected<engines::EngineReadiness, std::string>> install_engine(
    framework::App& app, std::string engine);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_engine_install(
    framework::App& app, std::string engine);

}  // namespace corvane::agents::commands
