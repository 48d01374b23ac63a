#pragma once

// The private lanes' state, which start-up registers: the one lock every
// step on a receipt store runs under, the lanes whose start is in progress
// and the one permit of the private-jobs pass.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agents/personal_jobs/records/records.h"
#include "agents/personal_jobs/records/store.h"
#include "rt/locked.h"
#include "durable/file_ops.h"
#include "rt/semaphore.h"

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view lane_busy = "This private lane is already starting or running.";

// (scope, lane name): one start at a time per lane of a person on this
// computer.
using LaneKey = std::pair<Scope, std::string>;
using Launches = rt::Locked<std::set<LaneKey>>;

// Holds its lane's key in the launches set; dropping it, on any thread,
// frees the lane.
class LaunchPermit {
public:
    LaunchPermit(LaneKey key, std::shared_ptr<Launches> launches)
        : key_{std::move(key)}, launches_{std::move(launches)} {}
    LaunchPermit(LaunchPermit&& other) noexcept = default;
    LaunchPermit& operator=(LaunchPermit&& other) noexcept {
        if (this != &other) {
            release();
            key_ = std::move(other.key_);
            launches_ = std::move(other.launches_);
        }
        return *this;
    }
    LaunchPermit(const LaunchPermit&) = delete;
    LaunchPermit& operator=(const LaunchPermit&) = delete;
    ~LaunchPermit() { release(); }

    [[nodiscard]] const LaneKey& key() const { return key_; }

private:
    void release() noexcept {
        if (auto launches = std::exchange(launches_, nullptr))
            launches->with([&](std::set<LaneKey>& keys) { keys.erase(key_); });
    }
    LaneKey key_;
    std::shared_ptr<Launches> launches_;
};

class State {
public:
    // `ops`: the receipt files' file operations; it outlives the state.
    explicit State(durable::FileOps& ops = durable::system_ops()) : ops_{&ops} {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Opens the scope's store afresh and runs `step` on it, the store lock
    // held throughout: blocking, so never on a runtime worker's hot path
    // without `rt::blocking`. Nothing of the store outlives the call.
    template <typename Step>
    auto with_store(const std::filesystem::path& data_dir, const Scope& scope, Step&& step)
        -> std::invoke_result_t<Step&, Store&> {
        std::lock_guard lock{store_lock_};
        Store store = Store::open(data_dir, scope, *ops_);
        return step(store);
    }

    // A permit for the proof's lane, unless it is starting already or
    // `running` (asked with the launches set locked) finds a live session of
    // it. The launches set is locked before whatever `running` locks.
    [[nodiscard]] std::expected<LaunchPermit, std::string> reserve(
        const LaneProof& proof, const std::function<bool(const LaneKey&)>& running) {
        LaneKey key{proof.scope, proof.lane};
        return launches_->with([&](std::set<LaneKey>& keys) -> std::expected<LaunchPermit, std::string> {
            if (keys.contains(key) || running(key)) return std::unexpected(std::string{lane_busy});
            keys.insert(key);
            return LaunchPermit{std::move(key), launches_};
        });
    }

    // An inbox poll runs the private-jobs pass only with this permit, taken
    // without waiting: at most one pass at a time.
    rt::Semaphore private_pass{1};

private:
    std::shared_ptr<Launches> launches_ = std::make_shared<Launches>();
    std::mutex store_lock_;
    durable::FileOps* ops_;
};

}  // namespace corvane::agents::personal_jobs
