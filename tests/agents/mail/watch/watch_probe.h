#pragma once

// What the watch's crash-point probe and its test agree on.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::agents::watch::probe {

inline constexpr std::uint64_t owner = 42;
// Polls before a probe gives up on being quiet.
inline constexpr std::size_t most_polls = 6;
// One probe's whole watch, extension runs included.
inline constexpr std::chrono::seconds run_limit{60};

}  // namespace corvane::agents::watch::probe
