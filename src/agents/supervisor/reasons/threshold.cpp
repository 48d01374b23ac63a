/*
 * Judges whether the used tokens fill a context window, by share or by the engine's own ceiling,
 * and reports the percentage.
 */
#include "agents/supervisor/reasons/threshold.h"

#include <limits>

namespace corvane::agents::supervisor {

Threshold over_threshold(engines::EngineId engine, std::uint64_t used, std::uint64_t size) {
    if (size == 0) return {};
    std::uint64_t hundredfold = 0;
    // An overflowing product reports the maximum instead of a small wrapped value. Division
    // truncates: 1599 of 2000 gives 79.
    const auto percentage = __builtin_mul_overflow(used, std::uint64_t{100}, &hundredfold)
                                ? std::numeric_limits<std::uint64_t>::max()
                                : hundredfold / size;
    bool over = static_cast<double>(used) >= 0.8 * static_cast<double>(size);
    if (const auto ceiling = engines::spec(engine).context_ceiling; ceiling && used >= *ceiling) over = true;
    return Threshold{.over = over, .percentage = percentage};
}

}  // namespace corvane::agents::supervisor
