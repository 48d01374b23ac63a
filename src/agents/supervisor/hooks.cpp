#include "agents/supervisor/hooks.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/live/session_list.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/signed_in.h"
#include "agents/supervisor/state.h"
#include "agents/supervisor/reasons/threshold.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/handout.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view log_target = "corvane::agents::supervisor";
constexpr std::string_view undrained_detail = "the agent event stream did not drain before turn completion";

std::optional<std::uint64_t> usage_figure(const session::SessionSummary& summary, const char* key) {
    if (!summary.usage || !summary.usage->is_object()) return std::nullopt;
    const auto found = summary.usage->find(key);
    if (found == summary.usage->end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// Whether a replan is wanted.
bool note_session(Supervisor& record, const session::SessionSummary& summary, Agent agent, Instant now) {
    const std::uint64_t epoch = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
    const bool stale = std::ranges::any_of(record.rows, [&](const PolicyRow& row) {
        return row.agent == agent && row.ownership_epoch != epoch;
    });
    if (stale) return false;
    const auto& sid = summary.sid;
    bool replan = false;
    if (summary.state == session::State::starting) {
        if (const auto held = record.starting.find(agent); held != record.starting.end() && held->second.sid == sid)
            return false;
        const bool restarted = record.restart_pending.erase(agent) + record.crashed.erase(agent) != 0;
        if (record.wakes.erase(agent) != 0 && restarted) record.starts[agent].push_back(now);
        record.starting[agent] = InFlight{.sid = sid, .at = now};
        record.launched[agent] = InFlight{.sid = sid, .at = now};
        record.noted.erase(fmt::format("wake:{}", agent));
        return false;
    }
    if (const auto launched = record.launched.find(agent);
        launched != record.launched.end() && launched->second.sid == sid) {
        if (summary.state == session::State::running) return false;
        const auto at = launched->second.at;
        record.launched.erase(launched);
        if (summary.state == session::State::waiting)
            log::info(log_target, "supervisor: agent {} up after {}s", agent,
                      now > at ? std::chrono::duration_cast<std::chrono::seconds>(now - at).count() : 0);
    }
    switch (summary.state) {
        case session::State::exited:
        case session::State::failed:
            if (const auto held = record.starting.find(agent); held != record.starting.end() && held->second.sid == sid)
                record.starting.erase(held);
            if (summary.state == session::State::failed)
                record.crashed.insert(agent);
            else
                record.crashed.erase(agent);
            replan = true;
            break;
        case session::State::waiting:
            record.needs_you.erase(agent);
            record.forget_page_refusal(agent);
            record.budget_parked.erase(agent);
            record.budget_fresh.erase(agent);
            record.restart_due.erase(agent);
            record.release_refusal(agent, std::nullopt);
            replan = true;
            break;
        case session::State::starting:
        case session::State::running: break;
    }
    return replan;
}

// Sessions concern a registered supervisor under a sign-in state.
bool followed(framework::App& app) {
    return app.try_state<SupervisorState>() != nullptr && app.try_state<auth::AuthState>() != nullptr;
}

bool signed_in_word(std::string_view word) { return word == "yes" || word == "not_required"; }

// The agents whose sign-in refusal the new rows answer.
std::vector<Agent> release_signed_in(Supervisor& record, const std::vector<engines::EngineReadiness>& rows) {
    std::vector<Agent> answered;
    for (auto& [agent, refusal] : record.standing) {
        const auto latch = record.latches.find(agent);
        const bool engine_refusal = latch != record.latches.end() && (latch->second.reason == Reason::adapter ||
                                                                       latch->second.reason == Reason::engine_blocked);
        bool changed = false;
        for (auto& entry : refusal.roster) {
            auto word = signed_in_state(rows, entry.engine, entry.profile);
            if (!signed_in_word(entry.signed_in) && signed_in_word(word)) changed = true;
            entry.signed_in = std::move(word);
        }
        if (engine_refusal && refusal.naming) {
            bool ready = false;
            for (const auto& row : rows)
                if (engines::wire_name(row.id) == refusal.naming->first && !row.cli_blocked)
                    for (const auto& profile : row.profiles)
                        if (profile.id == refusal.naming->second && profile.ready) ready = true;
            if (refusal.naming_ready == false && ready) changed = true;
            refusal.naming_ready = ready;
        }
        if (changed) answered.push_back(agent);
    }
    for (const auto agent : answered) record.release_refusal(agent, std::nullopt);
    return answered;
}

}  // namespace

void set_disk_hold(framework::App& app, bool held) {
    if (auto record = lock(app)) (*record)->disk_hold = held;
}

void set_queue_hold(framework::App& app, std::optional<Reason> reason) {
    if (auto record = lock(app)) (*record)->queue_hold = reason;
}

std::optional<Reason> queue_hold(framework::App& app) {
    if (auto record = lock(app)) return (*record)->queue_hold;
    return std::nullopt;
}

void on_session_changed(framework::App& app, const session::SessionSummary& summary) {
    const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (anchor == nullptr || !followed(app) || !visible_summary(app, summary)) return;
    const Agent agent = anchor->agent;
    const std::uint64_t epoch = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
    bool replan = false;
    {
        auto record = lock(app);
        if (!record) return;
        replan = note_session(**record, summary, agent, app.state<SupervisorState>().clock().monotonic_now());
        // A turn whose event stream did not drain is not a crash.
        const bool stale = std::ranges::any_of((*record)->rows, [&](const PolicyRow& row) {
            return row.agent == agent && row.ownership_epoch != epoch;
        });
        if (summary.state == session::State::failed && summary.detail == undrained_detail && !stale)
            (*record)->crashed.erase(agent);
    }
    if (replan) schedule_replan(app);
}

void on_usage(framework::App& app, const session::SessionSummary& summary) {
    if (!summary.anchor.is_agent() || !followed(app) || !visible_summary(app, summary)) return;
    const auto used = usage_figure(summary, "used");
    const auto size = usage_figure(summary, "size");
    const auto engine = engines::parse_engine(summary.engine);
    if (!used || !size || !engine) return;
    if (over_threshold(*engine, *used, *size).over) schedule_replan(app);
}

void on_sign_in(framework::App& app) {
    if (auto record = lock(app)) (*record)->signed_out = false;
}

void on_sign_out(framework::App& app) {
    std::vector<inbox::Deliverable> dropped;
    if (auto record = lock(app)) {
        auto& r = **record;
        r.signed_out = true;
        r.choice.reset();
        r.rows.clear();
        for (auto& parked : std::exchange(r.parked, {})) std::ranges::move(parked.second, std::back_inserter(dropped));
        r.wakes.clear();
        r.starting.clear();
        r.latches.clear();
        r.standing.clear();
        r.page_refusals.clear();
        r.refusal_detail.clear();
        r.blocks.clear();
        r.block_bindings.clear();
        r.handing_off.clear();
        r.over_cap.clear();
        r.policy_sent.reset();
    }
    drop_parked(app, dropped);
    if (auto* accounts = app.try_state<profiles::ProfilesState>()) {
        accounts->profiles.with([](profiles::Profiles& registry) {
            registry.worker_links.clear();
            registry.followers.clear();
        });
        app.state<machine::AgentsHandout>().agents_max.store(0);
    }
}

void on_readiness_changed(framework::App& app) {
    std::vector<engines::EngineReadiness> rows;
    if (auto* engine_state = app.try_state<engines::EnginesState>()) rows = engine_state->engines.copy();
    std::vector<Agent> released;
    if (auto record = lock(app)) {
        auto& r = **record;
        ++r.generation;
        for (const auto& [agent, block] : r.blocks) r.drop_refusal(agent);
        r.blocks.clear();
        r.block_bindings.clear();
        released = release_signed_in(r, rows);
    }
    if (released.empty())
        schedule_replan(app);
    else
        note_released(app, std::move(released), "an account or engine it can run on became ready");
}

}  // namespace corvane::agents::supervisor
