/*
 * Lets the rest of the program query and change the resource state: the functions fetch
 * ResourcesState from the app, give a neutral answer when it is not there, and otherwise ask
 * Wiring under its lock. on_session_changed is the feedback path after a trip: it follows the
 * successor session from busy to idle and releases the hold once its recovery turn is over.
 */
#include <fmt/format.h>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/resources/runner/runner.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::agents::resources::runner {

namespace {

enum class Phase { busy, idle, ended };

}  // namespace

StartCheck check_start(framework::App& app, const std::string& key, bool automatic) {
    auto* state = app.try_state<ResourcesState>();
    // An empty StartCheck is also what Wiring gives for an allowed automatic start, so without the
    // state no start is refused.
    if (state == nullptr) return {};
    return state->with([&](Wiring& wiring) { return wiring.may_start(key, automatic); });
}

std::optional<std::string> may_start(framework::App& app, const std::string& key, bool automatic) {
    auto check = check_start(app, key, automatic);
    // Ending the turn without the hold would leave the agent held: the
    // supervisor would never plan it again in this run.
    if (check.ended_recovery) AppHost{app}.hold(key, false);
    return std::move(check.refusal);
}

AdmissionPair admission(framework::App& app) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) return {};
    return state->with([](Wiring& wiring) { return wiring.admission; });
}

// The slot is keyed by the sid itself, not by the key that key_of derives.
std::optional<Slot> budget(framework::App& app, const std::string& sid) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) return std::nullopt;
    return state->with([&](Wiring& wiring) { return Slot{.key = sid, .number = wiring.limits.session_process_limit}; });
}

Holds holds(framework::App& app) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) return {};
    return state->with([](Wiring& wiring) { return wiring.holds(); });
}

// No value means there is no state to ask; an empty list means that no agent is parked.
std::optional<std::vector<ParkSnapshot>> parks(framework::App& app) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) return std::nullopt;
    return state->with([](Wiring& wiring) { return wiring.parks(); });
}

bool clear_park(framework::App& app, const std::string& key, std::uint64_t at) {
    auto* state = app.try_state<ResourcesState>();
    if (state == nullptr) return false;
    return state->with([&](Wiring& wiring) { return wiring.clear_park(key, at); });
}

void on_session_changed(framework::App& app, const session::SessionSummary& summary) {
    AppHost host{app};
    on_session_changed(app, host, summary);
}

void on_session_changed(framework::App& app, Host& host, const session::SessionSummary& summary) {
    auto* state = app.try_state<ResourcesState>();
    auto* agents = app.try_state<SessionsState>();
    if (state == nullptr || agents == nullptr) return;
    Phase phase = Phase::ended;
    if (summary.state != session::State::exited && summary.state != session::State::failed) {
        // The shared_ptr copied out keeps the session alive after the lock is released, so facts
        // can be read without holding up the table.
        auto live = agents->sessions.with([&](auto& sessions) -> std::shared_ptr<session::Session> {
            const auto found = sessions.find(summary.sid);
            return found == sessions.end() ? nullptr : found->second;
        });
        if (live == nullptr) return;
        const auto facts = live->facts();
        if (facts.busy)
            phase = Phase::busy;
        else if (summary.state == session::State::waiting && facts.queued == 0 && facts.pending_permissions == 0)
            phase = Phase::idle;
        else
            return;
    }
    // The key is worked out before the Wiring lock is taken, so the index lock and the state lock
    // are not nested.
    const std::string key = agents->index.with([&](const journal::Index& index) { return key_of(summary, index.sessions); });
    const bool ended = state->with([&](Wiring& wiring) {
        const auto found = wiring.recoveries.find(key);
        // found->second.sid is the session that was tripped. Its own closing must not end the
        // recovery; only another sid under the same key counts as the successor.
        if (found == wiring.recoveries.end() || found->second.sid == summary.sid) return false;
        if (phase == Phase::busy) {
            found->second.restarted = true;
            return false;
        }
        // Idle before the turn has begun is ignored. A successor that reports idle, busy, idle
        // ends its recovery on the second idle, since busy set the flag. One that has exited or
        // failed ends it either way.
        if (phase == Phase::idle && !found->second.restarted) return false;
        wiring.end_recovery(key);
        return true;
    });
    if (!ended) return;
    log::info(log_target, "resources: {} is past its recovery turn; its held work goes on", key);
    host.hold(key, false);
}

}  // namespace corvane::agents::resources::runner
