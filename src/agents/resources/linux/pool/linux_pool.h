#pragma once

// The agent pool slice under the person's systemd user manager: its name,
// its folder and the unit properties sent for it and its scopes. The calls
// that talk to the manager or wait for the kernel block their thread: they
// run on the runtime's blocking pool, never on a worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/resources/linux/linux.h"
#include "agents/resources/linux/platform/bus/linux_bus.h"
#include "agents/resources/linux/platform/config/linux_config.h"
#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::linux::pool {

inline constexpr std::uint64_t default_session_limit = 4096;

[[nodiscard]] std::string slice(const platform::Config& config);
[[nodiscard]] std::optional<std::string> cgroup_dir(const platform::Config& config);
[[nodiscard]] Props slice_properties(const platform::Config& config, const Host& host);
[[nodiscard]] Props scope_properties(const platform::Config& config, const Host& host, std::string_view sid,
                                     std::uint32_t pid, std::uint64_t tasks_max);
[[nodiscard]] Props target_properties(const platform::Config& config, const Host& host, const PoolTargets& targets,
                                      bool io_honoured, const platform::PoolWeights& weights);
// (memory, processes) as the slice's files show them.
[[nodiscard]] std::pair<State, State> pool_states(const platform::Config& config, const Host& host);
// Makes the slice or repairs its limits, then waits up to 500 ms for the
// kernel to show them.
[[nodiscard]] std::expected<std::pair<State, State>, std::string> ensure(const platform::Config& config,
                                                                         const Host& host);
// Stops every session scope of this program's name; the count listed.
[[nodiscard]] std::uint64_t sweep(const platform::Config& config);
// The pool's targets sent and read back.
[[nodiscard]] std::expected<void, std::string> apply(const platform::Config& config, const Host& host,
                                                     const PoolTargets& targets, const platform::PoolWeights& weights);
// The files that do not show what `apply` sent, joined by ", "; empty when all do.
[[nodiscard]] std::string targets_held(const platform::Config& config, const Host& host, const PoolTargets& targets,
                                       bool io_honoured, const platform::PoolWeights& weights,
                                       const std::filesystem::path& folder);
// A CPU or IO weight for a scope (or the slice when none).
[[nodiscard]] std::expected<void, std::string> weigh(const platform::Config& config, const Host& host,
                                                     const std::optional<std::string>& unit,
                                                     std::optional<std::uint16_t> cpu_weight,
                                                     std::optional<std::uint16_t> io_weight);

}  // namespace corvane::agents::resources::linux::pool
