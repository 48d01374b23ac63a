#pragma once

// When a session's context counts as full for the supervisor's automatic
// stop.
// TODO(supervisor): the supervisor's own rule, with the engines' absolute
// token limits, replaces this stand-in, which knows no absolute limit.

#include <cstdint>
#include <limits>

#include "agents/engines/descriptors.h"

namespace corvane::agents::supervisor {

struct Threshold {
    bool over = false;
    std::uint64_t percentage = 0;  // used × 100 / size, saturating
    friend bool operator==(const Threshold&, const Threshold&) = default;
};

// Size 0 is never over; otherwise over from 80 % of the size on.
[[nodiscard]] inline Threshold over_threshold(engines::EngineId engine, std::uint64_t used, std::uint64_t size) {
    static_cast<void>(engine);
    if (size == 0) return {};
    std::uint64_t hundredfold = 0;
    const auto percentage = __builtin_mul_overflow(used, std::uint64_t{100}, &hundredfold)
                                ? std::numeric_limits<std::uint64_t>::max()
                                : hundredfold / size;
    // used ≥ 0.8 × size, exactly: the ceiling of 4/5 of the size.
    const auto four_fifths = size / 5 * 4 + (size % 5 * 4 + 4) / 5;
    return Threshold{.over = used >= four_fifths, .percentage = percentage};
}

inline constexpr bool threshold_is_stand_in = true;

}  // namespace corvane::agents::supervisor
