#pragma once

// Installing an engine's adapter package with the login shell's npm, and the
// Node.js check an update runs before it. The version folders under
// "adapters/<engine>" are the only record of an install.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engines {

struct InstallBudgets {
    std::chrono::nanoseconds npm = std::chrono::seconds(300);
    std::chrono::nanoseconds node_version = std::chrono::seconds(10);
};

// Installs `version` (exactly as given; it must be a semantic version once
// trimmed) and keeps it as the engine's only version; answers the engine's
// adapter state read back from the folders, or the failure's sentence.
// npm works in a staging folder beside the engine folders, so a failed
// install leaves the installed versions as they were. Installs of one
// engine run one at a time.
[[nodiscard]] boost::asio::awaitable<std::expected<AdapterState, std::string>> install_version(
    std::filesystem::path data_dir, EngineId engine, std::string version, shellenv::ShellEnv env,
    InstallBudgets budgets = {}, rt::Clock* clock = nullptr);

// The major version of the login shell's `node`, none when there is none or
// its answer cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint32_t>> path_node_major(shellenv::ShellEnv env,
                                                                                   InstallBudgets budgets = {},
                                                                                   rt::Clock* clock = nullptr);
// Fails with npm_missing(required) unless the login shell's Node.js is at
// least `required`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> ensure_node_for_install(
    shellenv::ShellEnv env, std::uint32_t required, InstallBudgets budgets = {}, rt::Clock* clock = nullptr);

}  // namespace corvane::agents::engines
