#pragma once

// What the platform's registration and heartbeat replies hand the agent
// side: its cap on declared agents and whether an update exit puts the
// agents' work back in line. Registered with the agent side's states; any
// thread.

#include <atomic>
#include <cstdint>

namespace corvane::machine {

struct AgentsHandout {
    std::atomic<std::uint64_t> agents_max{0};  // 0 when the platform named none
    std::atomic<bool> app_update_requeue{false};
};

}  // namespace corvane::machine
