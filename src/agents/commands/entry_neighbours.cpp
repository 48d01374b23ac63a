/*
 * Keeps a shared set of the lanes in use: reserve() inserts the proof's key and returns a permit,
 * and release() erases that key once the permit is destroyed or assigned over.
 */
#include "agents/commands/entry_neighbours.h"

#include <fmt/format.h>

#include "agents/mod/state.h"

namespace corvane::agents::personal_jobs {

// The source's table becomes null, so its destructor erases nothing and one permit answers for the
// key.
LaunchPermit::LaunchPermit(LaunchPermit&& other) noexcept
    : key_{std::move(other.key_)}, table_{std::exchange(other.table_, nullptr)} {}

LaunchPermit& LaunchPermit::operator=(LaunchPermit&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        table_ = std::exchange(other.table_, nullptr);
    }
    return *this;
}

LaunchPermit::~LaunchPermit() { release(); }

void LaunchPermit::release() noexcept {
    if (!table_) return;
    table_->with([&](std::set<LaneKey>& held) { held.erase(key_); });
    table_.reset();
}

std::expected<LaunchPermit, std::string> reserve(AgentsState& state, const LaneProof& proof) {
    const auto fields = fields_of(proof);
    if (!fields || !state.private_launches) return std::unexpected(std::string{lanes_unavailable});
    LaneKey key{fmt::format("{}\n{}\n{}", fields->origin, fields->owner, fields->machine_uid), fields->lane};
    // A single insert both tests and takes the lane, so a second caller with an equal key gets
    // lane_busy.
    const bool taken = state.private_launches->with(
        [&](std::set<LaneKey>& held) { return !held.insert(key).second; });
    if (taken) return std::unexpected(std::string{lane_busy});
    return LaunchPermit{std::move(key), state.private_launches};
}

}  // namespace corvane::agents::personal_jobs
