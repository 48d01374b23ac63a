#pragma once

// When a session's context counts as full for the supervisor's automatic
// stop: from 80 % of the window, or from the engine's absolute token limit.

#include <cstdint>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::supervisor {

struct Threshold {
    bool over = false;
    std::uint64_t percentage = 0;  // used × 100 / size, saturating
    friend bool operator==(const Threshold&, const Threshold&) = default;
};

// A size of 0 is never over.
[[nodiscard]] Threshold over_threshold(engines::EngineId engine, std::uint64_t used, std::uint64_t size);

}  // namespace corvane::agents::supervisor
