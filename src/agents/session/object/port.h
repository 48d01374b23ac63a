#pragma once

// Records that cross the session's sink, as far as the session itself reads
// or builds them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/capacity/usage/usage.h"
#include "agents/disk/gitwatch/git.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/inbox/results/kind/result_kind.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/personal_jobs/records/records.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/recovery/journal/line.h"
#include "agents/recovery/marked/stopped/stopped.h"
#include "agents/session/records/session.h"
#include "agents/session/steering/records.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "agents/supervisor/session_facts/session_facts.h"
#include "text/words.h"

namespace corvane::agents {

namespace session {

// An input waiting for a turn: its ACP content blocks and where it came from.
struct QueuedInput {
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    TurnOrigin origin;
    friend bool operator==(const QueuedInput&, const QueuedInput&) = default;
};

// What the heartbeat inventory works its held facts out of; none for a
// session in a final state.
struct InventoryFacts {
    std::optional<std::uint64_t> turn_request;
    std::optional<TurnOrigin> owner_dispatch;
    std::vector<TurnOrigin> queued;  // queue order
    bool dispatching = false;
    State state = State::starting;
    friend bool operator==(const InventoryFacts&, const InventoryFacts&) = default;
};

// The facts of a dispatch handed with its receipt and commit step.
struct DispatchFacts {
    enum class Outcome : std::uint8_t { dispatched, cancelled };
    Outcome outcome = Outcome::dispatched;
    std::optional<std::uint64_t> turn;
    friend bool operator==(const DispatchFacts&, const DispatchFacts&) = default;
};

// The receipt words the queue store takes.
inline constexpr auto dispatch_outcome_words = text::words<DispatchFacts::Outcome>({
    {DispatchFacts::Outcome::dispatched, "dispatched"},
    {DispatchFacts::Outcome::cancelled, "cancelled"},
});

// The receipt of a saved input.
struct InputReceipt {
    enum class State : std::uint8_t { queued, dispatched, cancelled, completed };
    State state = State::queued;
    friend bool operator==(const InputReceipt&, const InputReceipt&) = default;
};

// The answer of a turn that ran an owner input.
struct OwnerCompletion {
    // interrupted_unknown: the turn ended without an answer; not_dispatched:
    // refused before its turn.
    enum class Outcome : std::uint8_t { completed, cancelled, failed, interrupted_unknown, not_dispatched };
    // Open so that whoever settles the turn decides what a word outside the
    // table means (the lane's result takes it as a failure).
    text::OpenWord<Outcome> outcome = Outcome::failed;
    local_secrets::Scrubbed text;  // the answer text, or the refusal's reason
    std::optional<nlohmann::ordered_json> response;  // the engine's prompt answer
    bool completed = false;  // the turn ended with an answer from the engine
    friend bool operator==(const OwnerCompletion&, const OwnerCompletion&) = default;
};

inline constexpr auto owner_completion_outcome_words = text::words<OwnerCompletion::Outcome>({
    {OwnerCompletion::Outcome::completed, "completed"},
    {OwnerCompletion::Outcome::cancelled, "cancelled"},
    {OwnerCompletion::Outcome::failed, "failed"},
    {OwnerCompletion::Outcome::interrupted_unknown, "interrupted_unknown"},
    {OwnerCompletion::Outcome::not_dispatched, "not_dispatched"},
});

// An outcome the sink could not save yet: an input's result (with the
// request's reply, when there was one) or, with `completion`, an owner
// input's completion.
struct PendingResult {
    TurnOrigin origin;
    std::optional<ReplyFact> result;
    bool final = true;
    std::optional<OwnerCompletion> completion;
    friend bool operator==(const PendingResult&, const PendingResult&) = default;
};

// The platform's go-ahead for a request's turn; turn 0 is never valid.
struct TurnAck {
    std::optional<std::string> prompt;  // replaces the input's blocks when present
    std::uint64_t request = 0;
    std::uint64_t turn = 0;
    bool approve_requests = false;  // permission requests wait for the person
    friend bool operator==(const TurnAck&, const TurnAck&) = default;
};
// A failed acknowledgement. `refused` is final; `held` means the platform
// keeps the request live and transfers it later; `uncounted` failures do
// not count towards giving up.
struct TurnAckFailure {
    std::string message;
    std::optional<std::chrono::nanoseconds> retry_after{};
    bool refused = false;
    bool held = false;
    bool uncounted = false;

    [[nodiscard]] static TurnAckFailure refusal(std::string message) {
        return TurnAckFailure{.message = std::move(message), .refused = true};
    }
    friend bool operator==(const TurnAckFailure&, const TurnAckFailure&) = default;
};

// A recovered input the platform never confirmed.
struct RecoveredInput {
    nlohmann::ordered_json value;
    friend bool operator==(const RecoveredInput&, const RecoveredInput&) = default;
};

// The low-disk notice to put before the next prompt; the generation tells
// notices of one low-disk period apart from the next.
struct DiskNotice {
    std::uint64_t generation = 0;
    std::string text;
    friend bool operator==(const DiskNotice&, const DiskNotice&) = default;
};

}  // namespace session
}  // namespace corvane::agents
