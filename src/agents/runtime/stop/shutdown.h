#pragma once

// The agent side's stop paths: the orderly shutdown at the program's quit,
// the sign-in change hook with its sign-out close, and the quit hold. The
// emergency stop is in agents/runtime/stop/stop.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/runtime/state/inbox/siblings.h"

namespace corvane::framework {
class App;
}

namespace corvane::shutdown {
enum class StopReason : std::uint8_t;
}

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::inbox {
struct SignInTag;
}

namespace corvane::agents {

// Each waiting phase of the shutdown (asks given back, the flush, the
// closes, the final reports) ends after this much time, done or not.
inline constexpr std::chrono::seconds shutdown_phase_budget{2};

struct ShutdownOptions {
    std::chrono::nanoseconds phase_budget = shutdown_phase_budget;
    rt::Clock* clock = nullptr;  // times the phases; the computer's clocks when null
};

struct SignOutOptions {
    // The close's budget; none is the sign-out rule's 5 s.
    std::optional<std::chrono::nanoseconds> budget{};
    // Times the close; the computer's clocks when null. Outlives the close task.
    rt::Clock* clock = nullptr;
};

// An ask a session or the supervisor held and never started, handed back
// to the platform at an update exit: a session's input ends returned, a
// parked copy of a request the queue holds is left to that input.
struct ReturnedAsk {
    inbox::Deliverable ask;  // epoch 0 without agent provenance
    inbox::Ends ends = inbox::Ends::returned;
    friend bool operator==(const ReturnedAsk&, const ReturnedAsk&) = default;
};

// Drains every session (its queued inputs are taken and dropped) and
// answers the platform requests among its queued inputs and its
// unacknowledged pre-dispatch input, session by session, then one per
// parked ask. The person's own inputs give nothing back.
[[nodiscard]] std::vector<ReturnedAsk> take_never_started(
    const std::vector<std::shared_ptr<session::Session>>& sessions, std::vector<inbox::Deliverable> parked);

// Stops the agent side in order: nothing new starts, sign-ins, refreshes
// and grants end, an update exit gives back never-started asks, the outbox
// is flushed, every collected session is closed and its group killed, and
// each gets a final report. Each waiting phase is bounded by the phase
// budget. Runs once per process: a later call, or one after an emergency
// stop, only records `reason` when none was. Blocks the calling thread,
// which must not be a runtime worker. Requires the agents state.
void shutdown(framework::App& app, supervisor::StopReason reason, ShutdownOptions options = {});

// A change of the platform sign-in: re-owns the model catalogs, tells the
// supervisor, flushes the inbox after a sign-in, and after a sign-out ends
// sign-ins and grants and closes every collected session within the
// budget, killing them past it; their final summaries are held for the
// next flush of the sign-in that ended. Returns without waiting. Requires
// the sign-in and agents states.
void on_auth_changed(framework::App& app, bool signed_in, SignOutOptions options = {});
// Starts the sign-out close of `sessions` on the runtime; returns at once.
void close_agent_sessions_on_sign_out(framework::App& app, std::vector<std::shared_ptr<session::Session>> sessions,
                                      inbox::SignInTag ended, SignOutOptions options = {});

// The quit's and the sign-in's hooks. Each looks the agents state up when
// called and does nothing (answers false) while it is not registered.
void shutdown_on_quit(framework::App& app, corvane::shutdown::StopReason reason, ShutdownOptions options = {});
[[nodiscard]] bool app_update_requeue(framework::App& app);
void set_quit_hold(framework::App& app, bool hold);
void auth_changed(framework::App& app, bool signed_in, SignOutOptions options = {});

}  // namespace corvane::agents
