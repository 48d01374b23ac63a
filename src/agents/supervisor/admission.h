#pragma once

// The supervisor's reason for an account's admission block, apart from its
// words so that they stay free of the capacity figures.

#include <cstdint>

#include "agents/supervisor/reasons/reasons.h"

namespace corvane::agents::usage {
enum class AdmissionReason : std::uint8_t;
}

namespace corvane::agents::supervisor {

// The reason an account admission block is recorded under.
[[nodiscard]] Reason reason_of(usage::AdmissionReason reason);

}  // namespace corvane::agents::supervisor
