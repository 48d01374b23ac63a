#pragma once

// What the start entry uses of modules that have not landed: resource
// protection's park, the context refreshes under way, the supervisor's
// start gate and the private lanes' launch reservation. Their owners
// replace these interfaces with their own states.
// TODO(resources, context refresh, supervisor, private lanes): move into
// their modules.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agents/commands/start_neighbours.h"
#include "agents/siblings.h"

namespace corvane::agents {
class AgentsState;
template <typename T>
class Locked;
}  // namespace corvane::agents

namespace corvane::agents::resources::runner {

// Resource protection's verdict on a start.
class StartPark {
public:
    virtual ~StartPark() = default;
    // None: the start may go on. For a start that is not automatic the
    // key's park, quarantine and recovery records are cleared and none is
    // returned; an automatic start of a parked key gets the reason.
    [[nodiscard]] virtual std::optional<std::string> may_start(std::string_view key, bool automatic) = 0;
};

}  // namespace corvane::agents::resources::runner

namespace corvane::agents::context_refresh {

class PendingRefreshes {
public:
    virtual ~PendingRefreshes() = default;
    // Agents whose context refresh is under way.
    [[nodiscard]] virtual std::set<std::uint64_t> pending_agents() = 0;
};

}  // namespace corvane::agents::context_refresh

namespace corvane::agents::supervisor {

// The supervisor's state as its lock gives it; callers hold it for one
// check and never across a wait.
class StartGate {
public:
    virtual ~StartGate() = default;
    [[nodiscard]] virtual std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) = 0;
};

// Lets every start through: the program has no supervisor policy yet.
class OpenGate final : public StartGate {
public:
    std::expected<void, std::string> check_start(std::uint64_t, bool) override { return {}; }
};

}  // namespace corvane::agents::supervisor

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view lane_busy = "This private lane is already starting or running.";
inline constexpr std::string_view lanes_unavailable = "The private lane startup is unavailable.";
inline constexpr std::string_view store_unavailable = "The private job store is unavailable.";

using LaneKey = std::pair<Scope, std::string>;  // (the proof's scope, its lane)

// One private lane's reservation while its session starts or runs; moved,
// never copied, and dropping it frees the lane.
class LaunchPermit {
public:
    LaunchPermit(LaunchPermit&& other) noexcept;
    LaunchPermit& operator=(LaunchPermit&& other) noexcept;
    LaunchPermit(const LaunchPermit&) = delete;
    LaunchPermit& operator=(const LaunchPermit&) = delete;
    ~LaunchPermit();

    [[nodiscard]] const LaneKey& key() const { return key_; }

private:
    friend std::expected<LaunchPermit, std::string> reserve(AgentsState& state, const LaneProof& proof);
    LaunchPermit(LaneKey key, std::shared_ptr<Locked<std::set<LaneKey>>> table)
        : key_{std::move(key)}, table_{std::move(table)} {}
    void release() noexcept;

    LaneKey key_;
    std::shared_ptr<Locked<std::set<LaneKey>>> table_;
};

// Reserves the proof's (scope, lane) in the agents state's private
// launches.
[[nodiscard]] std::expected<LaunchPermit, std::string> reserve(AgentsState& state, const LaneProof& proof);

// The private-job store's lane configuration, by the store's refusal when
// none is kept on this computer yet.
class NoLaneStore final : public LaneStore {
public:
    std::expected<Config, std::string> stored_config() override {
        return std::unexpected(std::string{store_unavailable});
    }
};

}  // namespace corvane::agents::personal_jobs

namespace corvane::agents::commands {

// The neighbours the start entry asks, each replaceable by a test. A null
// park or refresh set means the module is not running: nothing is parked
// or pending. A null supervisor means it is not registered yet, and agent
// starts are refused.
struct EntryNeighbours {
    std::shared_ptr<resources::runner::StartPark> park;
    std::shared_ptr<context_refresh::PendingRefreshes> refreshes;
    std::shared_ptr<supervisor::StartGate> supervisor = std::make_shared<supervisor::OpenGate>();
    std::shared_ptr<personal_jobs::LaneStore> lanes = std::make_shared<personal_jobs::NoLaneStore>();
};

inline constexpr bool entry_neighbours_are_stand_ins = true;

}  // namespace corvane::agents::commands
