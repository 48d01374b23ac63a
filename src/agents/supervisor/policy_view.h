#pragma once

// What the pages are shown of every agent of the policy, as "agent:policy".

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/session/object/port.h"
#include "agents/supervisor/state.h"

namespace corvane::agents::supervisor {

[[nodiscard]] nlohmann::ordered_json policy_payload(const Supervisor& record, const std::vector<SessionFacts>& facts,
                                                    Instant now);

}  // namespace corvane::agents::supervisor
