#pragma once

// The spawn gate: called by the session's start with the adapter's command
// just before the child would start, it repeats every check whose answer
// may have changed since the start was prepared, and starts the child in
// its resource scope while the account registry, the engine-update set and
// the readiness rows are still held, so that no account change, engine
// update or readiness change falls between the last check and the child.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/commands/sink/sink.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"
#include "agents/connection/process/process.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/resources/model/mod.h"
#include "agents/session/object/port.h"
#include "agents/capacity/usage/usage.h"
#include "auth/state.h"

namespace corvane::agents {
namespace capacity {
class CapacityState;
}
class SessionsState;
namespace engines {
struct EnginesState;
}
}  // namespace corvane::agents
namespace corvane::agents::personal_jobs {
class State;
}
namespace corvane::agents::profiles {
class ProfilesState;
}
namespace corvane::agents::repos {
class ReposState;
}

namespace corvane::agents::commands {

class StartServices;

inline constexpr std::string_view not_ready_text = "Agents are not ready.";
inline constexpr std::string_view choice_changed_text =
    "this agent’s account choice changed — reconcile it in Agents and start afresh";
inline constexpr std::string_view account_changed_text = "the selected account changed before the session started";
inline constexpr std::string_view updating_text = "this AI Engine is updating — retry when it finishes";
inline constexpr std::string_view private_sign_in_changed_text = "The private sign-in changed.";

// The admission block the owned gate stored, read by the start after a
// failed session start.
class BlockCell {
public:
    void set(usage::AvailabilityBlock block) {
        std::lock_guard lock{mutex_};
        block_ = std::move(block);
    }
    [[nodiscard]] std::optional<usage::AvailabilityBlock> take() {
        std::lock_guard lock{mutex_};
        return std::exchange(block_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<usage::AvailabilityBlock> block_;  // guarded by mutex_
};

struct Gate {
    capacity::CapacityState& capacity;
    SessionsState& sessions;
    profiles::ProfilesState& profiles;
    repos::ReposState& repos;
    personal_jobs::State& lanes;
    engines::EnginesState& engine_state;
    StartServices& services;
    auth::AuthState& auth;
    // The launch authority's sign-in, or a "my-agent" start's.
    std::optional<auth::AuthContext> fence;

    engines::EngineId engine{};
    std::string account;  // "default" for the shared account
    std::optional<std::string> requested_account;  // the request's own, as it named it
    std::optional<std::filesystem::path> account_dir;  // as prepared
    engines::EngineReadiness prepared_row;
    std::optional<std::string> model;
    bool allow_paid_usage = false;

    // Owned launch only.
    std::optional<std::uint64_t> agent;
    std::optional<profiles::AgentBinding> binding;
    std::optional<profiles::FallbackAccount> backup;
    std::optional<context_refresh::Launch> refresh;
    std::optional<std::string> second_model;  // the deep-work policy's
    std::optional<profiles::Profile> ensure_dir;

    // Every other start.
    std::optional<personal_jobs::LaneProof> lane_proof;
    std::optional<StartRequest> request;  // the gate may outlive the start
    journal::IndexEntry entry;  // recorded as the accepted start
    bool touch_repos = false;

    resources::Slot slot;
    std::shared_ptr<ObservedIdentity> observed = std::make_shared<ObservedIdentity>();
    std::shared_ptr<BlockCell> block = std::make_shared<BlockCell>();
    std::shared_ptr<std::atomic<bool>> record_once = std::make_shared<std::atomic<bool>>(true);
};

// A platform agent's start.
[[nodiscard]] std::expected<process::OwnedChild, std::string> check_and_spawn(const Gate& gate,
                                                                             process::Command& command);
// Every other start.
[[nodiscard]] std::expected<process::OwnedChild, std::string> check_and_spawn_unbound(const Gate& gate,
                                                                                     process::Command& command);

}  // namespace corvane::agents::commands
