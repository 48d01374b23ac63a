#pragma once

// The ways the agent side picks sessions, each rule written once. A
// selection walks a snapshot: it locks a registry, copies out the handles
// it picks and unlocks before anyone acts on them, so an action must cope
// with a session that has ended since. Lock order: the live registry, then
// the staged one, then one session's own lock at a time; never the reverse.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "agents/session/records/provenance.h"
#include "agents/session/records/session.h"
#include "rt/locked.h"

namespace corvane::agents::session {

class Session;
using Shared = std::shared_ptr<Session>;
// The live-session registry, and the staged one of successors not yet
// promoted, both of this shape.
using Registry = rt::Locked<std::map<std::string, Shared>>;

// (group, agent) of an "agent" anchor.
using AgentKey = std::pair<std::uint64_t, std::uint64_t>;

[[nodiscard]] bool agent_matches(const SessionAnchor& anchor, const AgentKey& key);
[[nodiscard]] bool agent_matches(const SessionAnchor& anchor, std::uint64_t agent);

// Every summary of a registry, in its order.
[[nodiscard]] std::vector<SessionSummary> summaries_of(const Registry& registry);

// The quit closes every session not final, live ones first.
[[nodiscard]] std::vector<Shared> to_close_at_quit(const Registry& live, const Registry& staged);
// The quit's final reports: each shown "exited" unless it has failed.
[[nodiscard]] std::vector<SessionSummary> quit_reports(const std::vector<Shared>& sessions);
// The sign-out closes the same sessions as the quit.
[[nodiscard]] std::vector<Shared> to_close_at_sign_out(const Registry& live, const Registry& staged);

// Lost sessions that may not be reported yet (a reply still owed, or a
// context refresh holding them) and those that may, each in input order.
struct LostSplit {
    std::vector<SessionSummary> held;
    std::vector<SessionSummary> reportable;
};
[[nodiscard]] LostSplit split_lost(std::vector<SessionSummary> summaries,
                                   const std::function<bool(const std::string&)>& has_pending_reply,
                                   const std::function<bool(const std::string&)>& refresh_holds);

// The headless indicator's agent: its newest session, and the one whose
// state it shows (running, then waiting on a permission, then starting,
// then waiting; the earlier one on a tie).
[[nodiscard]] std::optional<SessionSummary> indicator_newest(const std::vector<SessionSummary>& summaries,
                                                             const AgentKey& agent, const AgentProvenance& provenance);
[[nodiscard]] std::optional<SessionSummary> indicator_shown(const std::vector<SessionSummary>& summaries,
                                                            const AgentKey& agent, const AgentProvenance& provenance);

// The inventory question: sessions whose id, cut to 64 characters, is one
// of `ids`. Holds both registry locks at once.
[[nodiscard]] std::vector<Shared> asked(const Registry& live, const Registry& staged,
                                        const std::vector<std::string>& ids);
// Inventory rows of the asks the sessions claim, in input order.
template <typename Claim>
[[nodiscard]] auto claimed(std::vector<SessionSummary> summaries, Claim claim)
    -> std::vector<std::pair<SessionSummary, typename std::invoke_result_t<Claim, const std::string&>::value_type>> {
    std::vector<std::pair<SessionSummary, typename std::invoke_result_t<Claim, const std::string&>::value_type>> rows;
    for (auto& summary : summaries)
        if (auto at = claim(summary.sid)) rows.emplace_back(std::move(summary), std::move(*at));
    return rows;
}

// A heartbeat stop row.
struct StopRow {
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    std::string reason;              // a stop reason word
    std::optional<std::string> sid;  // read only for "restart"
};
[[nodiscard]] std::vector<Shared> stop_row_sessions(const std::vector<Shared>& sessions, const Person& signed_in,
                                                    const StopRow& row);

// The live sessions of one platform agent a headless start or stop acts on.
[[nodiscard]] std::vector<Shared> agent_sessions(const Registry& live, const AgentKey& agent,
                                                 const AgentProvenance& provenance);

// The periodic refresh pass: every live summary, and the ids of staged
// successors not final.
struct RefreshPass {
    std::vector<SessionSummary> live;
    std::vector<std::string> staged;
};
[[nodiscard]] RefreshPass refresh_pass(const Registry& live, const Registry& staged);
// A refresh's successor before promotion; asked only when the live
// registry had none.
[[nodiscard]] Shared staged_session(const Registry& staged, std::string_view sid);

// The energy check's local source: the agent's sessions not final.
[[nodiscard]] std::vector<SessionSummary> local_sessions(const std::vector<SessionSummary>& summaries,
                                                         std::uint64_t agent, const AgentProvenance& provenance);
// The session an energy check is about.
struct CheckedSession {
    std::string sid;
    std::uint64_t group = 0;
    std::string engine;
    std::string account;
    std::optional<std::uint64_t> started;
};
[[nodiscard]] bool is_local_session(const std::vector<SessionSummary>& local,
                                    const std::optional<CheckedSession>& checked);

// The process ids of adapters still running.
[[nodiscard]] std::vector<pid_t> live_adapters(const std::vector<Shared>& sessions);

// The resource runner's detail rows, by session id: the runner key of each
// summary and the agent number of an "agent" anchor.
template <typename KeyOf>
[[nodiscard]] auto runner_detail(const std::vector<SessionSummary>& summaries, KeyOf key_of)
    -> std::map<std::string, std::pair<std::invoke_result_t<KeyOf, const SessionSummary&>, std::optional<std::uint64_t>>> {
    std::map<std::string, std::pair<std::invoke_result_t<KeyOf, const SessionSummary&>, std::optional<std::uint64_t>>> rows;
    for (const auto& summary : summaries) {
        std::optional<std::uint64_t> agent;
        if (const auto* of = std::get_if<SessionAnchor::Agent>(&summary.anchor.kind)) agent = of->agent;
        rows.insert_or_assign(summary.sid, std::pair{key_of(summary), agent});
    }
    return rows;
}

// The anchors of sessions an engine upgrade restarts.
[[nodiscard]] std::vector<SessionAnchor> anchors_of(const std::vector<Shared>& sessions);

// A private lane's session, and its session while not final.
[[nodiscard]] Shared lane_session(std::vector<Shared> sessions, std::string_view sid);
[[nodiscard]] Shared live_lane_session(std::vector<Shared> sessions, std::string_view sid);

// The first live session that may adopt recovered input, asked with its
// summary and draining flag.
[[nodiscard]] Shared adopting_session(const Registry& live,
                                      const std::function<bool(const SessionSummary&, bool draining)>& adoptable);

}  // namespace corvane::agents::session
