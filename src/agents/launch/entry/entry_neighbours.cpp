/*
 * Lets a launch in only when no other holds the same scope and lane: reserve puts that pair into a
 * shared set, and the callback it gives the permit takes the pair out again.
 */
#include "agents/launch/entry/entry_neighbours.h"

#include <memory>
#include <utility>

#include "agents/launch/checks/start_neighbours.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::personal_jobs {

std::expected<LaunchPermit, std::string> reserve(AgentsState& state, const LaneProof& proof) {
    const auto fields = fields_of(proof);
    if (!fields || !state.private_launches) return std::unexpected(std::string{lanes_unavailable});
    std::pair<Scope, std::string> key{scope_of(fields->origin, fields->owner, fields->machine_uid), fields->lane};
    // Insertion is test and claim in one call; a separate lookup first would let two launches both
    // find the lane free.
    const bool taken = state.private_launches->with(
        [&](std::set<std::pair<Scope, std::string>>& held) { return !held.insert(key).second; });
    if (taken) return std::unexpected(std::string{lane_busy});
    // The table outlives no permit: the permit shares it.
    return LaunchPermit{[table = state.private_launches, key = std::move(key)] {
        table->with([&](std::set<std::pair<Scope, std::string>>& held) { held.erase(key); });
    }};
}

}  // namespace corvane::agents::personal_jobs
