#pragma once

// Rate-limit facts: the limit entries made from a usage update, the
// per-account memory of them, and their merge onto engine rows before the
// rows leave the agents state. Memory only; empty at every launch.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents {

namespace capacity {
class CapacityState;
}
namespace engines {
struct EngineReadiness;
struct EnginesState;
}  // namespace engines
namespace options {
class OptionsState;
}
namespace profiles {
struct Profiles;
}

// (key, {"info": {...}, "at": ...}); the key is the limit type or window
// name as the engine wrote it.
using LimitEntry = std::pair<std::string, nlohmann::ordered_json>;
// Key to entry value, in key byte order.
using LimitMap = std::map<std::string, nlohmann::ordered_json>;

// A used share in percent, 0 to 100 with one decimal; values up to 1 read
// as fractions.
[[nodiscard]] double normalised_utilization(double used);

// The entries of a usage update ({"meta": {...}, "at": ...}), in the order
// built; malformed input gives none.
[[nodiscard]] std::vector<LimitEntry> limit_entries(const nlohmann::ordered_json& update);

// Remembers one entry of an account; true when the key is new or its
// `info` changed. A value older than the remembered one is dropped. Takes
// `limits`.
bool remember_limits(capacity::CapacityState& state, engines::EngineId engine, std::string_view account,
                     std::string key, nlohmann::ordered_json value);

// A copy of the account's remembered entries; empty when none. Takes
// `limits`.
[[nodiscard]] LimitMap limits_of(capacity::CapacityState& state, engines::EngineId engine, std::string_view account);

// Writes onto rows about to be handed out what changes faster than the
// cached rows: probed account facts, capacity, limits, the limits probe and
// the model catalog. The caller holds `profiles` and passes its registry.
void merge_profile_limits(capacity::CapacityState& state, const engines::EnginesState& engine_state,
                          const options::OptionsState& option_state, const profiles::Profiles& registry,
                          std::vector<engines::EngineReadiness>& rows);

}  // namespace corvane::agents
