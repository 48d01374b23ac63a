#pragma once

// The engines' shared state: the readiness rows the last refresh stored,
// the engines an update is replacing, and the refresh's turn. Start-up
// registers it; it is fetched by type.

#include <set>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "rt/locked.h"
#include "rt/mutex.h"

namespace corvane::agents::engines {

// Lock order: updating, then engines.
struct EnginesState {
    rt::Locked<std::vector<EngineReadiness>> engines;
    // Engines whose update is under way; a start of one waits or is refused.
    rt::Locked<std::set<EngineId>> updating;
    // One readiness refresh at a time; a reader of the stored rows waits for
    // a running one.
    rt::AsyncMutex engines_refresh;
};

}  // namespace corvane::agents::engines
