#pragma once

// What the watch's crash-point probe and its test agree on.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::agents::watch::probe {

inline constexpr std::uint64_t owner = 42;
// Held rows a drain pass takes at most.
inline constexpr std::size_t batch = 25;
// One probe's whole drain, extension runs included.
inline constexpr std::chrono::seconds run_limit{60};

}  // namespace corvane::agents::watch::probe
