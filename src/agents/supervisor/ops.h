#pragma once

// The supervisor's operations for the rest of the program. Each takes the
// supervisor lock for its own step only and does nothing there when the
// state is not registered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/runtime/inventory/inventory.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::supervisor {

// Parked asks.
[[nodiscard]] bool parks(framework::App& app, Agent agent);
[[nodiscard]] std::vector<inventory::Parked> parked_asks(framework::App& app);
[[nodiscard]] std::vector<inbox::Deliverable> take_parked(framework::App& app, Agent agent);
// Parked asks dropped unanswered (their agent left the rows, changed owner,
// or the person signed out): the input queue counts their requests as held
// no more. Call it outside the supervisor's lock.
void drop_parked(framework::App& app, const std::vector<inbox::Deliverable>& asks);
// Tasks that hand the asks to `sid` one by one, or fail each with a notice.
void deliver_parked(framework::App& app, std::string sid, std::vector<inbox::Deliverable> asks);
void fail_parked(framework::App& app, std::optional<usage::AvailabilityBlock> block,
                 std::vector<inbox::Deliverable> asks, std::string reason);

// Stops.
[[nodiscard]] std::shared_ptr<session::Session> session_of(framework::App& app, const std::string& sid);
// Returns at once; the close runs in a task.
void stop_session(framework::App& app, const std::string& sid, StopReason reason);

// Refusals and releases.
void note_refusal(framework::App& app, Agent agent, Reason reason, std::optional<Naming> naming);
void note_admission_refusal(framework::App& app, Agent agent, const usage::AvailabilityBlock& block,
                            std::optional<Naming> naming);
void note_refusal_detail(framework::App& app, Agent agent, std::string text);
void clear_refusal_detail(framework::App& app, Agent agent);
[[nodiscard]] bool refusal_noted(framework::App& app, Agent agent);
void note_transient(framework::App& app, Agent agent);
void note_start_refused(framework::App& app, Agent agent, bool counted, std::vector<RosterEntry> roster);
[[nodiscard]] bool note_page_refusal(framework::App& app, std::uint64_t group, Agent agent,
                                     std::uint64_t ownership_epoch, Reason reason,
                                     std::optional<std::vector<RosterEntry>> roster);
void clear_page_refusal(framework::App& app, Reason reason);
// Logs each release, then asks for a replan and an early beat.
void note_released(framework::App& app, std::vector<Agent> agents, std::string_view why);
void release_for_accounts(framework::App& app, Agent agent);

// The person stopped the agent's session: it is never started automatically.
// Blocks: the recoveries it suppresses are saved in the input queue's file,
// so call it on the blocking pool.
void mark_stopped(framework::App& app, Agent agent);
// Whether a policy row names this computer the agent's home; none without
// the supervisor state.
[[nodiscard]] std::optional<bool> policy_home(framework::App& app, Agent agent);

// Start checks and hand-offs.
void note_start_attempt(framework::App& app, Agent agent, bool automatic);
void note_start_succeeded(framework::App& app, Agent agent);

// An early heartbeat, so that the next declaration goes out at once.
void wake_beat(framework::App& app);

}  // namespace corvane::agents::supervisor
