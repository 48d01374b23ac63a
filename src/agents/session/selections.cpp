/*
 * Filters sessions and their summaries by state, anchor, provenance and id. Functions given a
 * registry walk it inside `with`, skip null entries and return copied handles, summaries or ids;
 * the others work on vectors the caller already holds. List results keep the order of their
 * source, which for a registry is the order of its map keys. Tests on session objects read the
 * state afresh through not_final, while tests on summaries see the state as it was when the
 * summary was taken.
 */
#include "agents/session/selections.h"

#include <algorithm>

#include "agents/session/object/object.h"

namespace corvane::agents::session {

namespace {

// The cut is applied to the session's id and not to the ids asked for, so an asked id longer than
// 64 characters matches nothing.
constexpr std::size_t inventory_id_chars = 64;

// Walks the registry under its lock; `keep` may take each session's lock.
template <typename Keep>
void collect(const Registry& registry, std::vector<Shared>& out, Keep keep) {
    // Copying the shared handle keeps the session object alive after the unlock, even if the
    // registry drops its entry meanwhile.
    registry.with([&](const auto& map) {
        for (const auto& [sid, session] : map)
            if (session && keep(*session)) out.push_back(session);
    });
}

bool not_final(const Session& session) { return is_live(session.state()); }

// A lower rank is more active.
int activity_rank(const SessionSummary& summary) {
    // Waiting splits in two around starting: with one pending permission it ranks 1, ahead of
    // starting at 2, and with none it ranks 3. Final states fall through to 4. There is no default
    // case, so a compiler can warn about a State added later.
    switch (summary.state) {
        case State::running:
            return 0;
        case State::waiting:
            return summary.pending_permissions > 0 ? 1 : 3;
        case State::starting:
            return 2;
        case State::exited:
        case State::failed:
            break;
    }
    return 4;
}

// The pointers lead into `summaries`, so they hold only while that vector lives unchanged. Both
// indicator functions copy the chosen summary before they return.
std::vector<const SessionSummary*> of_indicator_agent(const std::vector<SessionSummary>& summaries,
                                                      const AgentKey& agent, const AgentProvenance& provenance) {
    std::vector<const SessionSummary*> out;
    for (const auto& summary : summaries)
        if (agent_matches(summary.anchor, agent) && provenance_matches(summary.agent_provenance, provenance))
            out.push_back(&summary);
    return out;
}

}  // namespace

// Any anchor other than an "agent" one matches no key.
bool agent_matches(const SessionAnchor& anchor, const AgentKey& key) {
    const auto* agent = std::get_if<SessionAnchor::Agent>(&anchor.kind);
    return agent != nullptr && agent->group == key.first && agent->agent == key.second;
}

// Compares the agent number alone. Where the group matters too, it must be checked separately, as
// is_local_session does.
bool agent_matches(const SessionAnchor& anchor, std::uint64_t agent) {
    const auto* of = std::get_if<SessionAnchor::Agent>(&anchor.kind);
    return of != nullptr && of->agent == agent;
}

std::vector<SessionSummary> summaries_of(const Registry& registry) {
    std::vector<SessionSummary> out;
    registry.with([&](const auto& map) {
        for (const auto& [sid, session] : map)
            if (session) out.push_back(session->summary());
    });
    return out;
}

std::vector<Shared> to_close_at_quit(const Registry& live, const Registry& staged) {
    std::vector<Shared> out;
    collect(live, out, not_final);
    collect(staged, out, not_final);
    return out;
}

std::vector<SessionSummary> quit_reports(const std::vector<Shared>& sessions) {
    std::vector<SessionSummary> out;
    out.reserve(sessions.size());
    for (const auto& session : sessions) {
        auto summary = session->summary();
        // Only the copied summary is changed, not the session: one still running is reported as
        // exited, a failed one stays failed.
        if (summary.state != State::failed) summary.state = State::exited;
        out.push_back(std::move(summary));
    }
    return out;
}

// The same sessions as the quit: one of any kind that the person who signed
// out started must not go on working under the next sign-in.
std::vector<Shared> to_close_at_sign_out(const Registry& live, const Registry& staged) {
    return to_close_at_quit(live, staged);
}

LostSplit split_lost(std::vector<SessionSummary> summaries,
                     const std::function<bool(const std::string&)>& has_pending_reply,
                     const std::function<bool(const std::string&)>& refresh_holds) {
    LostSplit split;
    for (auto& summary : summaries) {
        // refresh_holds is asked only when no reply is pending, so it must not count on seeing
        // every id. Both questions read the id before the summary is moved into its list.
        if (has_pending_reply(summary.sid) || refresh_holds(summary.sid))
            split.held.push_back(std::move(summary));
        else
            split.reportable.push_back(std::move(summary));
    }
    return split;
}

std::optional<SessionSummary> indicator_newest(const std::vector<SessionSummary>& summaries, const AgentKey& agent,
                                               const AgentProvenance& provenance) {
    const SessionSummary* newest = nullptr;
    // With `>=` the later entry wins a tie: for start times 10, 20 and 20 the third is returned.
    for (const auto* summary : of_indicator_agent(summaries, agent, provenance))
        if (newest == nullptr || summary->started >= newest->started) newest = summary;
    if (newest == nullptr) return std::nullopt;
    return *newest;
}

std::optional<SessionSummary> indicator_shown(const std::vector<SessionSummary>& summaries, const AgentKey& agent,
                                              const AgentProvenance& provenance) {
    const SessionSummary* shown = nullptr;
    for (const auto* summary : of_indicator_agent(summaries, agent, provenance)) {
        // Ended sessions are passed over, so an agent with nothing but those gives no value here,
        // though indicator_newest still finds one.
        if (is_final(summary->state)) continue;
        // Strictly lower, so an equal rank does not displace the earlier one. Waiting without
        // permissions (3), then starting (2), then waiting with one permission (1) ends on the
        // last.
        if (shown == nullptr || activity_rank(*summary) < activity_rank(*shown)) shown = summary;
    }
    if (shown == nullptr) return std::nullopt;
    return *shown;
}

std::vector<Shared> asked(const Registry& live, const Registry& staged, const std::vector<std::string>& ids) {
    const auto wanted = [&](const Session& session) {
        // An id of 70 characters is compared by its first 64, a shorter one whole. Two sessions
        // that share those 64 characters are both returned.
        const std::string_view cut = std::string_view{session.sid}.substr(0, inventory_id_chars);
        return std::ranges::find(ids, cut) != ids.end();
    };
    std::vector<Shared> out;
    // Nesting holds both locks through the whole walk, so no entry can move between the registries
    // halfway. The test reads only the id and takes no session lock.
    live.with([&](const auto& live_map) {
        staged.with([&](const auto& staged_map) {
            for (const auto* map : {&live_map, &staged_map})
                for (const auto& [sid, session] : *map)
                    if (session && wanted(*session)) out.push_back(session);
        });
    });
    return out;
}

std::vector<Shared> stop_row_sessions(const std::vector<Shared>& sessions, const Person& signed_in,
                                      const StopRow& row) {
    std::vector<Shared> out;
    for (const auto& session : sessions) {
        if (!provenance_matches(session->provenance, signed_in)) continue;
        if (!agent_matches(session->anchor, row.agent)) continue;
        // Dereferences the provenance without a test of its own, so it relies on the provenance
        // check above and must stay after it.
        if (session->provenance->ownership_epoch != row.ownership_epoch) continue;
        // The id narrows a "restart" row alone: with an id just that session is picked, without
        // one all matching sessions of the agent are. For other reasons a given id is ignored.
        if (row.reason == "restart" && row.sid && session->sid != *row.sid) continue;
        if (!not_final(*session)) continue;
        out.push_back(session);
    }
    return out;
}

std::vector<Shared> agent_sessions(const Registry& live, const AgentKey& agent, const AgentProvenance& provenance) {
    std::vector<Shared> out;
    collect(live, out, [&](const Session& session) {
        return agent_matches(session.anchor, agent) && provenance_matches(session.provenance, provenance) &&
               not_final(session);
    });
    return out;
}

RefreshPass refresh_pass(const Registry& live, const Registry& staged) {
    // The live side takes in ended sessions too, while the staged side drops them. The live lock
    // is released before the staged one is taken.
    RefreshPass pass{summaries_of(live), {}};
    staged.with([&](const auto& map) {
        for (const auto& [sid, session] : map)
            if (session && not_final(*session)) pass.staged.push_back(session->sid);
    });
    return pass;
}

Shared staged_session(const Registry& staged, std::string_view sid) {
    // Compares the session's own id and not the map key. The return type is spelled out because
    // the two returns, a handle and nullptr, differ in type.
    return staged.with([&](const auto& map) -> Shared {
        for (const auto& [key, session] : map)
            if (session && session->sid == sid) return session;
        return nullptr;
    });
}

std::vector<SessionSummary> local_sessions(const std::vector<SessionSummary>& summaries, std::uint64_t agent,
                                           const AgentProvenance& provenance) {
    std::vector<SessionSummary> out;
    for (const auto& summary : summaries)
        if (is_live(summary.state) && agent_matches(summary.anchor, agent) &&
            provenance_matches(summary.agent_provenance, provenance))
            out.push_back(summary);
    return out;
}

bool is_local_session(const std::vector<SessionSummary>& local, const std::optional<CheckedSession>& checked) {
    if (!checked) return false;
    return std::ranges::any_of(local, [&](const SessionSummary& summary) {
        const auto* agent = std::get_if<SessionAnchor::Agent>(&summary.anchor.kind);
        // Without a `started` in the check, any start time passes; with 100, only a summary
        // started at 100 does. The group is compared here because local_sessions selects by agent
        // number alone.
        return summary.sid == checked->sid && agent != nullptr && agent->group == checked->group &&
               summary.engine == checked->engine && summary.profile == checked->account &&
               (!checked->started || summary.started == *checked->started);
    });
}

std::vector<pid_t> live_adapters(const std::vector<Shared>& sessions) {
    std::vector<pid_t> out;
    for (const auto& session : sessions) {
        if (!not_final(*session)) continue;
        // A root of zero or less is left out: to POSIX calls such as kill those values mean
        // process groups, not one process.
        if (const pid_t root = session->root_pid(); root > 0) out.push_back(root);
    }
    return out;
}

std::vector<SessionAnchor> anchors_of(const std::vector<Shared>& sessions) {
    std::vector<SessionAnchor> out;
    out.reserve(sessions.size());
    for (const auto& session : sessions) out.push_back(session->anchor);
    return out;
}

Shared lane_session(std::vector<Shared> sessions, std::string_view sid) {
    // Moves the handle out of the function's own copy of the vector, so a caller that passed an
    // lvalue keeps its list intact.
    for (auto& session : sessions)
        if (session->sid == sid) return std::move(session);
    return nullptr;
}

Shared live_lane_session(std::vector<Shared> sessions, std::string_view sid) {
    // An ended session with the right id does not stop the search; a later live one with the same
    // id is still found.
    for (auto& session : sessions)
        if (session->sid == sid && not_final(*session)) return std::move(session);
    return nullptr;
}

Shared adopting_session(const Registry& live,
                        const std::function<bool(const SessionSummary&, bool draining)>& adoptable) {
    // The callback runs while the live registry is locked, so it must not go back to that
    // registry. The walk stops at the first yes, and later sessions are not asked.
    return live.with([&](const auto& map) -> Shared {
        for (const auto& [sid, session] : map) {
            if (!session) continue;
            if (adoptable(session->summary(), session->is_draining())) return session;
        }
        return nullptr;
    });
}

}  // namespace corvane::agents::session
