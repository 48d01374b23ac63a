#pragma once

// The launch context that travels beside a start request and never comes
// from a page: why the session runs on its account, a lane proof, the
// conversation it continues, whose agent it is, who may launch it, and the
// retry state of the start.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/commands/start_request/start_request.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "agents/capacity/usage/usage.h"
#include "auth/state.h"

namespace corvane::agents::commands {

// Who an owned start was authorised under: the first capture of a start
// pins it, later captures must match it.
struct LaunchAuthority {
    auth::AuthContext context;
    profiles::AgentBinding binding;
};

// One per start, shared by every attempt and retry of it.
class LaunchAuthoritySlot {
public:
    [[nodiscard]] std::optional<LaunchAuthority> get() const {
        std::lock_guard lock{mutex_};
        return authority_;
    }
    // Runs `step` on the held value under the slot's lock; `step` must not
    // wait or call back into the slot.
    template <typename F>
    auto with(F&& step) {
        std::lock_guard lock{mutex_};
        return step(authority_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<LaunchAuthority> authority_;  // guarded by mutex_
};

// A continuation held back until the model selection is known, with the
// model and effort it ran with.
struct HeldContinuation {
    session::ContinueFrom from;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    friend bool operator==(const HeldContinuation&, const HeldContinuation&) = default;
};

struct StartSeed {
    // Present for a refresh successor; makes the attempt quiet toward the
    // supervisor.
    std::optional<context_refresh::Launch> refresh_launch;
    std::optional<usage::LaunchReason> launch_reason;
    std::optional<personal_jobs::LaneProof> lane_proof;
    std::optional<session::ContinueFrom> continue_from;
    std::optional<std::string> custom_label;
    // Whose agent the session runs for; a private start fills or checks it.
    std::optional<session::AgentProvenance> agent_provenance;
    std::optional<HeldContinuation> held_continuation;
    std::optional<profiles::FallbackAccount> backup;  // the backup account this attempt runs on
    // Copies share the slot, so every attempt sees the first capture.
    std::shared_ptr<LaunchAuthoritySlot> launch_authority = std::make_shared<LaunchAuthoritySlot>();
    // Capacity retries made so far; also the position of the capacity model a
    // quota-blocked subscription account moves to.
    std::uint64_t capacity_retries = 0;
    bool selection_confirmed = false;
    // Takes a conversation over from an earlier session; counts as automatic
    // for resource admission.
    bool handoff = false;

    // Field by field; the copy shares the authority slot and the refresh
    // launch's activation flag.
    [[nodiscard]] StartSeed clone() const { return *this; }

    [[nodiscard]] bool quiet() const { return refresh_launch.has_value(); }
    // Resource admission treats the start as automatic.
    [[nodiscard]] bool treat_as_automatic(const StartRequest& request) const { return handoff || request.automatic; }
};

}  // namespace corvane::agents::commands
