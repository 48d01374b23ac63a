#pragma once

// Where the Linux platform reads the kernel and the configuration it fixes
// once per process: below the pool slice, which both shape.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::linux::platform {

// Where the platform reads the kernel: the system's places unless a test
// set others before `configure`.
struct Paths {
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
    std::filesystem::path own_cgroup = "/proc/self/cgroup";
    std::filesystem::path block = "/sys/block";
    std::filesystem::path oomd = "/run/systemd/oom/io.systemd.ManagedOOM";
};
void set_paths(Paths places);
[[nodiscard]] const Paths& paths();

struct Config {
    std::optional<std::uint64_t> memory_target{};
    std::optional<std::uint64_t> swap_ceiling{};
    std::string slug{};
    std::uint64_t pool_process_limit = 8192;
    std::filesystem::path data_dir{};
    friend bool operator==(const Config&, const Config&) = default;
};

// The configuration a computer of `total_memory` bytes gets.
[[nodiscard]] Config config_for(std::uint64_t total_memory, std::string_view identifier, Mode mode,
                                std::filesystem::path data_dir);
// Reloads the owner's switch; the first call fixes the configuration, later
// ones leave it.
void configure(std::string_view identifier, const std::filesystem::path& data_dir);
// Null until configured.
[[nodiscard]] const Config* config();

// Whether this computer honours IO weights; read once per process.
[[nodiscard]] bool io_honoured();

// The pool's CPU weight as last sent and whether the pool is throttled.
struct PoolWeights {
    std::optional<std::uint16_t> applied_cpu_weight{};
    bool pool_throttled = false;
    friend bool operator==(const PoolWeights&, const PoolWeights&) = default;
};

}  // namespace corvane::agents::resources::linux::platform
