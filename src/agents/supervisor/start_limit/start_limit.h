#pragma once

// How many agent starts may run at once on this computer: the supervisor's
// start slots and the limit a registration announces.

#include <algorithm>
#include <optional>

namespace corvane::agents::supervisor {

// From the processors the system reports (none: it cannot say, read as
// one): six are kept for the person, then 2 to 6.
[[nodiscard]] constexpr unsigned start_limit(std::optional<unsigned> processors) {
    const unsigned n = processors.value_or(1);
    return std::clamp(n > 6 ? n - 6 : 0U, 2U, 6U);
}

}  // namespace corvane::agents::supervisor
