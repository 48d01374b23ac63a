#pragma once

// The heartbeat's summary of how much of each engine account is used up.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents {

class AgentsState;

namespace profiles {
class ProfilesState;
}

namespace engines {
struct EnginesState;
}

// A JSON list of usage rows sorted by engine, then account id, built from
// the remembered limits, the stored rows and the accounts registry. `now`
// is whole seconds since the Unix epoch. No I/O; never fails.
[[nodiscard]] nlohmann::ordered_json usage_snapshot(AgentsState& state, profiles::ProfilesState& accounts,
                                                    const engines::EnginesState& engine_state, std::int64_t now);
// The application's agent side at the system clock's current second.
[[nodiscard]] nlohmann::ordered_json usage_snapshot(framework::App& app);

}  // namespace corvane::agents
