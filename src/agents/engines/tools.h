#pragma once

// The tool checks of one engine: Node.js, the engine's CLI and its version,
// program vetting, the installer, the adapter and the CLI the adapter
// package carries. Probes run one after another, each bounded; a failure
// only leaves its field empty.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engines {

inline constexpr std::chrono::nanoseconds tool_probe_timeout = std::chrono::seconds(10);

struct ToolSeams {
    rt::Clock* clock = nullptr;  // registered state; the system clock when none
    std::chrono::nanoseconds probe_timeout = tool_probe_timeout;
};

// `engine` is a descriptor of the static table; `adapters` the adapters
// folder of the data folder.
[[nodiscard]] boost::asio::awaitable<Tools> read_tools(const EngineSpec& engine, shellenv::ShellEnv env,
                                                       std::filesystem::path adapters, ToolSeams seams = {});

}  // namespace corvane::agents::engines
