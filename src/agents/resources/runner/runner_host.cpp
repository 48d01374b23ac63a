/*
 * Carries the runner's decisions out to live sessions and the supervisor. Sessions are looked up
 * by id on each call, and one that is gone ends the call quietly. Supervisor changes go in under
 * its lock, and a replan is scheduled once that lock is released. Closing a session needs the
 * resources stop mark to be on it already; restarting passes its id to the function set at
 * start-up, whose absence is fatal.
 */
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/resources/runner/runner.h"
#include "agents/session/records/session.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "agents/session/object/sink.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"

namespace corvane::agents::resources::runner {

namespace {

// Copies the shared_ptr out of the map, so the session stays alive for the caller even if its
// entry is removed meanwhile.
std::shared_ptr<session::Session> live_session(framework::App& app, const std::string& sid) {
    auto* agents = app.try_state<SessionsState>();
    if (agents == nullptr) return nullptr;
    return agents->sessions.with([&](auto& sessions) -> std::shared_ptr<session::Session> {
        const auto found = sessions.find(sid);
        return found == sessions.end() ? nullptr : found->second;
    });
}

// One early beat; the loop owns the timing of the beat that follows.
void wake_heartbeat(framework::App& app) {
    if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_notifier().notify_one();
}

// Runs the change only for an "agent:" key and only when the supervisor can be locked; a
// "session:" key changes nothing. The guard ends with the if, so callers schedule their replan
// without holding the lock.
template <typename Change>
void with_agent(framework::App& app, const std::string& key, Change change) {
    if (const auto agent = agent_of(key))
        if (auto guard = supervisor::lock(app)) change(**guard, *agent);
}

}  // namespace

std::optional<std::string> AppHost::key_of(const std::string& sid) {
    auto* agents = app_.try_state<SessionsState>();
    if (agents == nullptr) return std::nullopt;
    // The summary is copied out first, so the index is read after the sessions section has ended
    // and the two are never nested.
    auto summary = agents->sessions.with([&](auto& sessions) -> std::optional<session::SessionSummary> {
        const auto found = sessions.find(sid);
        if (found == sessions.end()) return std::nullopt;
        return found->second->summary();
    });
    if (!summary) return std::nullopt;
    // The qualifier is needed: inside this member, a plain key_of would find the member and not
    // the free function.
    return agents->index.with([&](const journal::Index& index) { return runner::key_of(*summary, index.sessions); });
}

// False both when no live session has this id and when the session itself turns the mark down.
bool AppHost::mark(const std::string& sid, const std::string& text) {
    const auto session = live_session(app_, sid);
    return session != nullptr && session->mark_resources(text);
}

// Takes its arguments by value because the coroutine suspends in teardown and may outlive the
// caller's own copies.
boost::asio::awaitable<void> AppHost::close(std::string sid, LimitEvent trip, NextKind next) {
    const auto session = live_session(app_, sid);
    if (session == nullptr) co_return;
    using session::Inner;
    // The outer optional says whether to go on, the inner one is the stop fact for the journal.
    // State and mark are read in one section, so they belong to the same moment.
    const auto stop = session->inner.with([](Inner& in) -> std::optional<std::optional<session::StopFact>> {
        const bool marked = in.stop_note && in.stop && in.stop->reason == "resources";
        // A session that already reached a final state, or whose stop has another reason, is left
        // alone and gets no trip entry.
        if (session::is_final(in.state) || !marked) return std::nullopt;
        return in.stop;
    });
    if (!stop) co_return;
    const std::string exe = trip.command ? recovery_rules::exe_name(*trip.command) : std::string{};
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["control"] = std::string{word(trip.control)};
    value["measured"] = trip.measured;
    value["limit"] = trip.limit;
    // A trip without a command, or one whose command yields no program name, is journaled with
    // null instead of an empty string.
    value["exe"] = exe.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(exe);
    value["next"] = std::string{word(next)};
    session->journal("resource_trip", std::move(value));
    session->journal("stopped", *stop ? session::to_json(**stop) : nlohmann::ordered_json(nullptr));
    // A restart whose sink keeps its inputs durably hands them to the
    // successor: they are dropped here without being reported.
    if (next == NextKind::restart && session->sink->recovery_version() != 0) {
        session->drop_pending(session::DropQueued::no);
        session->inner.with([](Inner& in) { in.queue.clear(); });
    } else {
        // Taken for a park or a stop, and also for a restart whose sink has recovery version 0,
        // since then no successor is handed the inputs.
        session->drop_pending(session::DropQueued::yes);
    }
    // Set before the wait, so anyone who looks at the session during teardown already finds it
    // exited.
    session->set_state(session::State::exited);
    co_await session->teardown();
    // Cleared last: the session counts as busy until teardown is done.
    session->inner.with([](Inner& in) { in.busy = false; });
}

// Both the state and a non-empty function are checked first, since calling an empty std::function
// would throw.
boost::asio::awaitable<std::expected<Restarted, std::string>> AppHost::restart(std::string sid, std::string prompt) {
    auto* state = app_.try_state<ResourcesState>();
    if (state == nullptr || !state->restart())
        log::fatal(log_target, "resources: start-up set no restart for stopped sessions");
    co_return co_await state->restart()(app_, std::move(sid), std::move(prompt));
}

void AppHost::hold(const std::string& key, bool on) {
    with_agent(app_, key, [on](supervisor::Supervisor& supervisor, std::uint64_t agent) {
        if (on)
            supervisor.resource_held.insert(agent);
        else
            supervisor.resource_held.erase(agent);
    });
    supervisor::schedule_replan(app_);
}

// Besides the replan it wakes the heartbeat, so the park is reported early and not only at the
// next regular beat.
void AppHost::park(const std::string& key) {
    with_agent(app_, key,
               [](supervisor::Supervisor& supervisor, std::uint64_t agent) { supervisor.park_resource_limit(agent); });
    wake_heartbeat(app_);
    supervisor::schedule_replan(app_);
}

// Both changes are made under one lock, so a replan can't see the pending restart while the old
// standing entry is still there.
void AppHost::stopped_again(const std::string& key) {
    with_agent(app_, key, [](supervisor::Supervisor& supervisor, std::uint64_t agent) {
        supervisor.restart_pending.insert(agent);
        supervisor.standing.erase(agent);
    });
    supervisor::schedule_replan(app_);
}

void AppHost::admission(bool open) {
    // The hold is the inverse of the admission: open = false sets machine_hold, open = true lifts
    // it. It applies to the supervisor as a whole, so no key is involved.
    if (auto guard = supervisor::lock(app_)) (*guard)->machine_hold = !open;
    wake_heartbeat(app_);
    supervisor::schedule_replan(app_);
}

}  // namespace corvane::agents::resources::runner
