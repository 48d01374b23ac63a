#include "agents/runtime/inventory/collect/collect.h"

#include <algorithm>
#include <memory>

#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/inventory/report_claims.h"
#include "agents/orders/records/text.h"
#include "agents/inbox/report/report.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/records/provenance.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/spawn.h"

namespace corvane::agents::inventory {

namespace {

// Sessions of a platform agent or of the private lane are this person's
// only: listed only under the sign-in their provenance names.
bool visible_under(const std::optional<session::AgentProvenance>& provenance, const auth::AuthContext& context) {
    if (!context.user_id) return false;
    const session::Person person{.origin = context.api_base, .user = *context.user_id};
    return session::provenance_matches(provenance, person);
}

std::optional<std::uint64_t> agent_of(const session::SessionAnchor& anchor) {
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind);
    if (agent == nullptr) return std::nullopt;
    return agent->agent;
}

constexpr std::string_view log_target = "corvane::agents";

boost::asio::awaitable<void> answer_one(framework::App& app, session::SessionSummary summary, Asks::Instant claimed) {
    const auto sid = summary.sid;
    const auto outcome = co_await report::post(app, std::move(summary));
    // Delivered and refused keep the claim until it lapses; only a passing
    // failure lets the next request try again at once.
    if (outcome == report::ReportOutcome::unsent)
        app.state<ReportClaims>().report_asks.with([&](Asks& asks) { asks.release(sid, claimed); });
}

}  // namespace

void answer(framework::App& app, const std::vector<std::string>& asked) {
    if (asked.empty()) return;
    auto* registry = app.try_state<SessionsState>();
    const auto* auth = app.try_state<auth::AuthState>();
    if (registry == nullptr || auth == nullptr) return;
    const auto context = auth->context();
    if (!context) return;
    const auto is_asked = [&asked](const std::string& sid) {
        return std::ranges::find(asked, orders::first_chars(sid, sid_chars)) != asked.end();
    };

    auto& refresh = app.state<context_refresh::RefreshState>();
    const auto pending = registry->unpublished.snapshot();
    std::vector<std::shared_ptr<session::Session>> sessions;
    registry->sessions.with([&](const auto& live) {
        const auto staged = refresh.held();
        for (const auto* map : {&live, &staged})
            for (const auto& [sid, session] : *map)
                if (session && is_asked(sid)) sessions.push_back(session);
    });
    // Ended sessions are reported too: the platform asked for their state.
    std::set<std::string> taken;
    std::vector<session::SessionSummary> summaries;
    for (const auto& session : sessions) {
        if (taken.contains(session->sid)) continue;
        if (session->anchor.private_to_owner() && !visible_under(session->provenance, *context)) continue;
        summaries.push_back(session->summary());
        taken.insert(session->sid);
    }
    for (const auto& [sid, entry] : pending) {
        if (!entry.summary || !is_asked(sid) || taken.contains(sid)) continue;
        if (entry.scoped && !visible_under(entry.provenance, *context)) continue;
        summaries.push_back(*entry.summary);
        taken.insert(sid);
    }

    const auto now = registry->clock().monotonic_now();
    std::vector<std::pair<session::SessionSummary, Asks::Instant>> kept;
    app.state<ReportClaims>().report_asks.with([&](Asks& asks) {
        for (auto& summary : summaries)
            if (const auto claimed = asks.claim(summary.sid, now)) kept.emplace_back(std::move(summary), *claimed);
    });
    if (kept.empty()) return;
    log::info(log_target, "agents: Corvane asked for {} session report(s)", kept.size());
    for (auto& [summary, claimed] : kept)
        agents::task_group(app.state<rt::Runtime>())
            .spawn("agents: asked report", answer_one(app, std::move(summary), claimed));
}

void install_collect(framework::App& app) {
    app.state<ReportClaims>().collect_sessions = [](SessionsState& sessions, context_refresh::RefreshState& refresh,
                                                    const auth::AuthContext& context,
                                                    const std::vector<Parked>& parked) {
        return collect(sessions, refresh, context, parked);
    };
}

Inventory collect(SessionsState& registry, context_refresh::RefreshState& refresh, const auth::AuthContext& context,
                  const std::vector<Parked>& parked) {
    const auto pending = registry.unpublished.snapshot();
    std::vector<std::shared_ptr<session::Session>> sessions;
    registry.sessions.with([&](const auto& live) {
        const auto staged = refresh.held();
        for (const auto* map : {&live, &staged})
            for (const auto& [sid, session] : *map)
                if (session) sessions.push_back(session);
    });

    std::set<std::string> seen;
    std::vector<Entry> entries;
    for (const auto& session : sessions) {
        if (seen.contains(session->sid)) continue;
        if (session->anchor.private_to_owner() && !visible_under(session->provenance, context)) continue;
        const auto facts = session->inventory_facts();
        if (!facts) continue;
        entries.push_back(Entry{.agent = agent_of(session->anchor),
                                .request = facts->turn_request,
                                .sid = session->sid,
                                .held = held_of(facts->turn_request, facts->owner_dispatch, facts->queued),
                                .since = session->started,
                                .busy = facts->dispatching,
                                .state = facts->state});
        seen.insert(session->sid);
    }
    for (const auto& [sid, entry] : pending) {
        if (seen.contains(sid)) continue;
        const auto status = entry.summary ? entry.summary->state : session::State::starting;
        if (session::is_final(status)) continue;
        if (entry.scoped && !visible_under(entry.provenance, context)) continue;
        entries.push_back(Entry{.agent = entry.agent, .sid = sid, .since = entry.since, .state = status});
        seen.insert(sid);
    }

    const bool staged = std::ranges::any_of(entries, [](const Entry& e) { return e.agent && !e.busy; });
    if (staged) {
        refresh.with_store([&](const refresh_store::Store& queue) {
            for (auto& entry : entries)
                if (entry.agent && !entry.busy)
                    for (const auto id : staged_requests(queue, entry.sid, seen)) entry.held.push_back(id);
        });
    }
    attach_parked(entries, parked);
    return compose(std::move(entries));
}

}  // namespace corvane::agents::inventory
