#pragma once

// What start-up, the stop paths, sign-in changes, the engine rows and the
// inbox tell the supervisor. Each does nothing while the supervisor state is
// not registered (a replan request then does nothing either).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/supervisor/actions.h"
#include "agents/supervisor/reasons/reasons.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}
namespace corvane::agents::inbox {
struct Deliverable;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents::supervisor {

// Registers the state with start-up's actions and starts its replan loop.
// `headless` picks the first start choice; `clock` times the supervisor's
// waits and outlives the state.
void init(framework::App& app, Actions actions, bool headless, rt::Clock& clock);
// One replan soon; n calls give n replans. Returns at once.
void schedule_replan(framework::App& app);
// The free-space watch holds new agent work while the disk is under its
// floor; planning and the declaration read the hold.
void set_disk_hold(framework::App& app, bool held);
// Restart recovery holds all agent work while the saved input queue cannot
// be written; none releases it.
void set_queue_hold(framework::App& app, std::optional<Reason> reason);
[[nodiscard]] std::optional<Reason> queue_hold(framework::App& app);
// Whether asks of `agent` whose session ended are parked for its next one.
[[nodiscard]] bool parks(framework::App& app, std::uint64_t agent);
// Parks the ask; the input queue counts its request as held until the ask
// is answered or delivered (at the update exit's drain, for the rest of the
// run).
void park(framework::App& app, std::uint64_t agent, const inbox::Deliverable& ask);
// Whether an ask of this request and attempt is parked now.
[[nodiscard]] bool holds_parked(framework::App& app, const inbox::Deliverable& ask);
// Empties the parked asks and returns them.
[[nodiscard]] std::vector<inbox::Deliverable> drain_parked(framework::App& app);
void on_sign_in(framework::App& app);
// Clears the signed-out person's part of the record.
void on_sign_out(framework::App& app);
// A summary of an agent's session changed; the sink tells every change.
void on_session_changed(framework::App& app, const session::SessionSummary& summary);
// A session reported usage: a full context window asks for a replan.
void on_usage(framework::App& app, const session::SessionSummary& summary);
// The engine rows changed, or accounts or bindings did.
void on_readiness_changed(framework::App& app);
// The planner leaves the agent alone while `sid` is handed over.
void begin_handoff(framework::App& app, std::uint64_t agent, const std::string& sid);
void finish_handoff(framework::App& app, std::uint64_t agent);
// Releases the agents refused because an account they used was made
// isolated.
void release_signed_out_naming(framework::App& app, std::string_view engine, std::string_view account);

}  // namespace corvane::agents::supervisor
