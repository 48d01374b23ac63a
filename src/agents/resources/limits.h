#pragma once

// Every number the governor decides by, from the mode, the computer's
// memory and its CPU count.

#include <cstdint>
#include <optional>

#include "agents/resources/model/mod.h"

namespace corvane::agents::resources {

struct GovernorLimits {
    std::optional<std::uint64_t> enforced_cap_bytes{};
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t ceiling_reserve_bytes = 0;
    std::uint64_t table_ceiling_bytes = 0;
    std::uint64_t target_floor_bytes = 0;
    std::uint64_t start_slots = 2;
    std::uint64_t session_process_limit = 4096;
    std::uint64_t pool_process_limit = 8192;
    double memory_pressure_limit = 10.0;
    double cpu_pressure_limit = 40.0;
    std::uint64_t free_disk_floor_bytes = 20'000'000'000;
    double shrink_pressure = 5.0;
    std::uint32_t cpus = 1;
    std::uint32_t agent_cpus = 1;
    std::uint16_t pool_cpu_weight = 50;
    bool dedicated = false;

    // Pure; saturating arithmetic throughout.
    [[nodiscard]] static GovernorLimits for_mode(Mode mode, std::uint64_t ram, std::uint32_t cpus);
    friend bool operator==(const GovernorLimits&, const GovernorLimits&) = default;
};

// The computer's facts: available parallelism (1 when unknown) and total
// memory from sysinfo (0 when it fails).
[[nodiscard]] std::uint32_t computer_cpus();
[[nodiscard]] std::uint64_t computer_ram();

// A double truncated to u64: negative (and NaN) 0, too large the largest.
[[nodiscard]] std::uint64_t saturating_u64(double value);

}  // namespace corvane::agents::resources
