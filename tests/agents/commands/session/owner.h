#pragma once

// The person every session-command fixture signs in as.

#include <cstdint>

namespace corvane::agents::commands::testing {

inline constexpr std::uint64_t owner = 7;

}  // namespace corvane::agents::commands::testing
