#pragma once

// Whether a running session's next turn may go ahead, asked by its sink
// before a turn and after the engine refused one for capacity. A Claude
// agent on a subscription account out of quota is moved to another model
// its binding allows before the refusal stands.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/commands/launch/turn_admission/turn_notes.h"
#include "agents/session/records/session.h"
#include "agents/capacity/usage/usage.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

// The account-limits rules this decision asks; the same calls as the
// prepared start's. Empty `admission` admits; empty `capacity_models`
// offers no other model.
struct TurnAdmissionNeighbours {
    decltype(PreparedNeighbours::admission) admission{};
    decltype(PreparedNeighbours::capacity_models) capacity_models{};
    TurnNotes notes{};
};

// None lets the turn go ahead; otherwise the block that refuses it.
// `incoming` is the engine's refusal, none for a plain admission question;
// `allow_paid_usage` is the caller's, used unless the session is anchored
// to an agent, whose platform settings are read afresh (at most 15 s). Waits
// at most 6 s for a capacity check it queues. `app` holds the agents state
// and, for agent sessions, the sign-in state; runs on the runtime.
[[nodiscard]] boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> turn_admission_after_refusal(
    framework::App& app, session::SessionSummary summary, std::optional<usage::AvailabilityBlock> incoming,
    bool allow_paid_usage, TurnAdmissionNeighbours neighbours);

}  // namespace corvane::agents::commands
