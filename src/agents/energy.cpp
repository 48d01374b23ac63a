#include "agents/energy.h"

namespace corvane::agents::energy {

std::atomic<std::uint64_t> SOURCE_REVISION{0};

}  // namespace corvane::agents::energy
