#include "agents/supervisor/ops.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view ops_log = "corvane::agents::supervisor";

Instant now_of(framework::App& app) { return app.state<SupervisorState>().clock().monotonic_now(); }

// The input queue counts a parked ask's request as held: while it is, the
// record of an answer the request gets on another path outlives pruning, so
// the parked copy finds it answered.
void hold(framework::App& app, const inbox::Deliverable& ask) {
    if (auto* refresh = app.try_state<context_refresh::RefreshState>())
        refresh->claims().hold(ask.id, ask.attempt);
}

// Releases the asks' holds when the task that answers or delivers them ends,
// however it ends.
class AskHolds {
public:
    AskHolds(framework::App& app, std::vector<inbox::Deliverable> asks) : app_{app}, asks_{std::move(asks)} {}
    AskHolds(const AskHolds&) = delete;
    AskHolds& operator=(const AskHolds&) = delete;
    ~AskHolds() {
        auto* refresh = app_.try_state<context_refresh::RefreshState>();
        if (refresh == nullptr) return;
        for (const auto& ask : asks_) refresh->claims().release(ask.id, ask.attempt);
    }

private:
    framework::App& app_;
    std::vector<inbox::Deliverable> asks_;
};

boost::asio::awaitable<void> deliver_task(framework::App& app, std::string sid, std::vector<inbox::Deliverable> asks) {
    const AskHolds holds{app, asks};
    const auto* act = actions(app);
    if (act == nullptr) co_return;
    for (auto& ask : asks) {
        auto sign_in = app.state<auth::AuthState>().context();
        if (!sign_in) co_return;
        ask.sid = sid;
        co_await act->deliver(app, std::move(ask), std::move(*sign_in));
    }
}

boost::asio::awaitable<void> fail_task(framework::App& app, std::optional<usage::AvailabilityBlock> block,
                                       std::vector<inbox::Deliverable> asks, std::string reason) {
    const AskHolds holds{app, asks};
    const auto* act = actions(app);
    if (act == nullptr) co_return;
    // A parked copy of a request the queue holds is a repeat: the gate
    // leaves it to the request's own turn.
    for (auto& ask : asks) {
        if (block)
            co_await act->fail_admission(app, std::move(ask), *block, inbox::Ends::nothing);
        else
            co_await act->fail(app, std::move(ask), std::string{reason}, inbox::Ends::nothing);
    }
}

boost::asio::awaitable<void> close_task(std::shared_ptr<session::Session> session, StopReason reason) {
    co_await session->close_for(reason);
}

void replan_and_wake(framework::App& app) {
    schedule_replan(app);
    wake_beat(app);
}

}  // namespace

void wake_beat(framework::App& app) {
    if (app.try_state<machine::MachineState>() != nullptr) machine::kick(app);
}

bool parks(framework::App& app, Agent agent) {
    auto record = lock(app);
    if (!record) return false;
    if ((*record)->restart_held.contains(agent) || (*record)->restart_due.contains(agent)) return true;
    return std::ranges::any_of((*record)->rows, [agent](const PolicyRow& row) {
        return row.agent == agent && row.policy != Policy::manual;
    });
}

void drop_parked(framework::App& app, const std::vector<inbox::Deliverable>& asks) {
    if (asks.empty()) return;
    const AskHolds released{app, asks};
}

void park(framework::App& app, Agent agent, const inbox::Deliverable& ask) {
    bool added = false;
    if (auto record = lock(app)) {
        auto& list = (*record)->parked[agent];
        if (std::ranges::none_of(list, [&](const inbox::Deliverable& held) { return held.id == ask.id; })) {
            list.push_back(ask);
            added = true;
        }
    }
    // After the supervisor's lock: the queue's is never taken under it.
    if (added) hold(app, ask);
    log::info(ops_log, "supervisor: ask {} parked for agent {}'s next session", ask.id, agent);
    schedule_replan(app);
}

bool holds_parked(framework::App& app, const inbox::Deliverable& ask) {
    auto record = lock(app);
    if (!record) return false;
    return std::ranges::any_of((*record)->parked, [&](const auto& entry) {
        return std::ranges::any_of(entry.second, [&](const inbox::Deliverable& held) {
            return held.id == ask.id && held.attempt == ask.attempt;
        });
    });
}

std::vector<inventory::Parked> parked_asks(framework::App& app) {
    std::vector<inventory::Parked> out;
    auto record = lock(app);
    if (!record) return out;
    for (const auto& [agent, asks] : (*record)->parked)
        for (const auto& ask : asks) out.push_back(inventory::Parked{.sid = ask.sid, .agent = agent, .request = ask.id});
    return out;
}

std::vector<inbox::Deliverable> take_parked(framework::App& app, Agent agent) {
    auto record = lock(app);
    if (!record) return {};
    auto found = (*record)->parked.find(agent);
    if (found == (*record)->parked.end()) return {};
    auto asks = std::move(found->second);
    (*record)->parked.erase(found);
    return asks;
}

std::vector<inbox::Deliverable> drain_parked(framework::App& app) {
    std::vector<inbox::Deliverable> out;
    auto record = lock(app);
    if (!record) return out;
    for (auto& [agent, asks] : (*record)->parked) std::ranges::move(asks, std::back_inserter(out));
    (*record)->parked.clear();
    return out;
}

void deliver_parked(framework::App& app, std::string sid, std::vector<inbox::Deliverable> asks) {
    agents::task_group(app.state<rt::Runtime>())
        .spawn("supervisor: deliver parked asks", deliver_task(app, std::move(sid), std::move(asks)));
}

void fail_parked(framework::App& app, std::optional<usage::AvailabilityBlock> block,
                 std::vector<inbox::Deliverable> asks, std::string reason) {
    agents::task_group(app.state<rt::Runtime>())
        .spawn("supervisor: fail parked asks", fail_task(app, std::move(block), std::move(asks), std::move(reason)));
}

std::shared_ptr<session::Session> session_of(framework::App& app, const std::string& sid) {
    auto* agents = app.try_state<SessionsState>();
    if (agents == nullptr) return nullptr;
    return agents->sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(sid);
        return found == map.end() ? nullptr : found->second;
    });
}

void stop_session(framework::App& app, const std::string& sid, StopReason reason) {
    auto session = session_of(app, sid);
    if (session == nullptr) return;
    const auto claim = [&]() -> std::optional<StopReason> {
        return session->claim_automatic_stop(reason, session->clock->monotonic_now());
    };
    std::optional<StopReason> close;
    switch (reason.kind) {
        case StopKind::context:
        case StopKind::idle: close = claim(); break;
        case StopKind::sleeping: {
            bool sleeping = false;
            if (auto record = lock(app)) {
                const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&session->anchor.kind);
                sleeping = anchor != nullptr && std::ranges::any_of((*record)->rows, [&](const PolicyRow& row) {
                               return row.agent == anchor->agent && row.sleeping;
                           });
            }
            if (sleeping) close = claim();
            break;
        }
        case StopKind::transferred:
        case StopKind::owner:
        case StopKind::auth:
        case StopKind::updating:
        case StopKind::retired:
        case StopKind::elsewhere:
        case StopKind::quit:
        case StopKind::restart:
        case StopKind::app_update:
        case StopKind::resources:
            session->set_draining();
            close = reason;
            break;
    }
    if (!close) return;
    agents::task_group(app.state<rt::Runtime>())
        .spawn("supervisor: stop session", close_task(std::move(session), *close));
}

void note_refusal(framework::App& app, Agent agent, Reason reason, std::optional<Naming> naming) {
    if (auto record = lock(app)) (*record)->record_refusal(agent, reason, std::move(naming), now_of(app));
    replan_and_wake(app);
}

void note_admission_refusal(framework::App& app, Agent agent, const usage::AvailabilityBlock& block,
                            std::optional<Naming> naming) {
    if (auto record = lock(app))
        (*record)->record_admission_refusal(agent, block, std::nullopt, std::move(naming), now_of(app));
    replan_and_wake(app);
}

void note_refusal_detail(framework::App& app, Agent agent, std::string text) {
    auto detail = local_secrets::scrubbed(text);
    if (auto record = lock(app)) (*record)->refusal_detail[agent] = std::move(detail);
    schedule_replan(app);
}

void clear_refusal_detail(framework::App& app, Agent agent) {
    if (auto record = lock(app)) (*record)->refusal_detail.erase(agent);
}

bool refusal_noted(framework::App& app, Agent agent) {
    auto record = lock(app);
    return record && (*record)->refusal_noted(agent);
}

void note_transient(framework::App& app, Agent agent) {
    auto* machine_state = app.try_state<machine::MachineState>();
    const bool throttled = machine_state != nullptr && machine_state->throttled_for().has_value();
    if (auto record = lock(app)) (*record)->note_transient(agent, throttled);
    schedule_replan(app);
}

void note_start_refused(framework::App& app, Agent agent, bool counted, std::vector<RosterEntry> roster) {
    if (auto record = lock(app)) (*record)->note_refused_attempt(agent, counted, std::move(roster));
}

bool note_page_refusal(framework::App& app, std::uint64_t group, Agent agent, std::uint64_t ownership_epoch,
                       Reason reason, std::optional<std::vector<RosterEntry>> roster) {
    bool noted = false;
    if (auto record = lock(app))
        noted = (*record)->note_page_refusal(group, agent, ownership_epoch, reason, std::move(roster), now_of(app));
    if (noted) replan_and_wake(app);
    return noted;
}

void clear_page_refusal(framework::App& app, Reason reason) {
    std::vector<Agent> released;
    if (reason == Reason::folder)
        if (auto record = lock(app)) released = (*record)->release_word(Reason::folder);
    note_released(app, std::move(released), "its folder was saved");
    std::vector<std::pair<Agent, Reason>> cleared;
    if (auto record = lock(app)) cleared = (*record)->clear_page_refusals(reason);
    if (cleared.empty()) return;
    for (const auto& [agent, word] : cleared)
        log::info(ops_log, "supervisor: agent {} page refusal cleared: {}", agent, wire_word(word));
    replan_and_wake(app);
}

void note_released(framework::App& app, std::vector<Agent> agents, std::string_view why) {
    if (agents.empty()) return;
    for (const auto agent : agents) log::info(ops_log, "supervisor: agent {} refusal released — {}", agent, why);
    replan_and_wake(app);
}

void release_for_accounts(framework::App& app, Agent agent) {
    std::vector<Agent> released;
    if (auto record = lock(app)) released = (*record)->release_with_workers(agent);
    note_released(app, std::move(released), "its accounts were saved");
}

void release_signed_out_naming(framework::App& app, std::string_view engine, std::string_view profile) {
    std::vector<Agent> released;
    if (auto record = lock(app)) released = (*record)->release_naming(engine, profile);
    note_released(app, std::move(released), "an account it used was made isolated");
}

void mark_stopped(framework::App& app, Agent agent) {
    if (const auto* act = actions(app))
        act->suppress_recovery(app, agent, StopReason{.kind = StopKind::owner});
    if (auto record = lock(app)) {
        (*record)->stopped.insert(agent);
        (*record)->restart_due.erase(agent);
        (*record)->refusal_detail.erase(agent);
        (*record)->wakes.erase(agent);
    }
    schedule_replan(app);
}

std::optional<bool> policy_home(framework::App& app, Agent agent) {
    auto record = lock(app);
    if (!record) return std::nullopt;
    return (*record)->has_home_row(agent);
}

void note_start_attempt(framework::App& app, Agent agent, bool automatic) {
    auto record = lock(app);
    if (!record) return;
    (*record)->release_latch(agent, automatic, false);
    if (!automatic)
        for (const auto worker : (*record)->workers_of(agent)) (*record)->release_latch(worker, false, false);
}

void note_start_succeeded(framework::App& app, Agent agent) {
    auto record = lock(app);
    if (!record) return;
    (*record)->release_refusal(agent, std::nullopt);
    (*record)->forget_refusal_logs(agent);
}

void begin_handoff(framework::App& app, Agent agent, const std::string& sid) {
    auto record = lock(app);
    if (!record) return;
    (*record)->handing_off.insert(agent);
    (*record)->starting[agent] = InFlight{.sid = sid, .at = now_of(app)};
}

void finish_handoff(framework::App& app, Agent agent) {
    auto record = lock(app);
    if (!record) return;
    (*record)->handing_off.erase(agent);
    (*record)->starting.erase(agent);
    (*record)->drop_refusal(agent);
    (*record)->blocks.erase(agent);
    (*record)->block_bindings.erase(agent);
}

}  // namespace corvane::agents::supervisor
