/*
 * Answers questions about sessions by joining two sources held in SessionsState: the live session
 * objects and the journal index. Readers take the live side first and the index after it, each
 * under its own lock and not nested; where both know a sid, the live summary is the base and the
 * entry's fields are merged into it. record goes the other way, writing a summary into its entry
 * and saving the index when needed. The tallies ask only the live objects.
 */
#include "agents/runtime/live/summaries.h"

#include <chrono>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/recovery/status/status.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/echo/checks.h"
#include "agents/session/object/object.h"
#include "log/log.h"

namespace corvane::agents {

namespace {

constexpr std::string_view summaries_log = "corvane::agents";

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // cast; it becomes 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool index_file_missing(const std::filesystem::path& path) {
    std::error_code error;
    // A failed check also returns false from is_regular_file, so an unreadable path counts as
    // missing and leads to a save.
    return !std::filesystem::is_regular_file(path, error);
}

// Copies the shared pointers under the sessions lock so that callers can question the sessions
// after it is released. A session removed meanwhile stays alive until the copy is gone.
std::vector<std::shared_ptr<session::Session>> snapshot(SessionsState& state) {
    return state.sessions.with([](const auto& map) {
        std::vector<std::shared_ptr<session::Session>> out;
        out.reserve(map.size());
        for (const auto& [sid, live] : map) out.push_back(live);
        return out;
    });
}

}  // namespace

// Holds the index lock from the first read to the save, so concurrent calls cannot interleave
// their edits or write an older index over a newer one.
void record(SessionsState& sessions, const session::SessionSummary& summary) {
    const auto path = sessions.index_path();
    std::optional<std::string> failure;
    sessions.index.with([&](journal::Index& loaded) {
        const journal::IndexEntry* cached = sessions.index_entry(loaded, summary.sid);
        // A copy, not the pointer: the edits below change the entry in place, and the comparison
        // needs its former values.
        const std::optional<journal::IndexEntry> before =
            cached != nullptr ? std::optional<journal::IndexEntry>{*cached} : std::nullopt;
        journal::IndexEntry* entry = nullptr;
        for (auto& row : loaded.sessions)
            if (row.sid == summary.sid) {
                entry = &row;
                break;
            }
        if (entry != nullptr) {
            entry->model = summary.model;
            entry->set_extra("recovery_version", summary.recovery_version);
            // An absent value is stored as null and so replaces an earlier one, unlike
            // personal_lane below, which is left as it was when the summary has none.
            entry->set_extra("runtime_selection", summary.runtime_selection.value_or(nullptr));
            if (summary.personal_lane) entry->set_extra("personal_lane", *summary.personal_lane);
            entry->set_extra("launch_reason", summary.launch_reason.value_or(nullptr));
            entry->set_extra("continuation_selection_confirmed", session::continuation_selection_confirmed(summary));
            entry->effort = summary.effort;
            entry->title = summary.title;
            entry->acp_session_id = summary.acp_session_id;
            // A standby entry keeps its own continued_from; the summary must not overwrite it.
            if (!is_standby(*entry))
                entry->continued_from = summary.continued_from
                                            ? std::optional<nlohmann::ordered_json>{to_json(*summary.continued_from)}
                                            : std::nullopt;
            // A summary without a stop leaves the recorded one standing.
            if (summary.stop) entry->stop = to_json(*summary.stop);
        }
        // Called even without a matching entry, and before the comparison below, so that a new
        // state or detail counts as a change.
        loaded.set_state(summary.sid, summary.state, summary.detail, unix_now_secs());

        const bool retry = journal::index_retry().contains(path);
        const bool changed = entry != nullptr && (!before || *before != *entry);
        // With an entry, any one of three reasons is enough: it changed, an earlier save is marked
        // for retry, or the file is gone. An unchanged entry with its file present and no retry
        // gives false, so nothing is written. Without an entry only the retry counts.
        const bool save = entry != nullptr ? (changed || retry || index_file_missing(path)) : retry;
        // defer() is asked only when a save is wanted; if it returns true, the edits stay in
        // memory and this call does not write.
        if (!save || sessions.index_saves.defer()) return;
        if (auto saved = loaded.save(path); !saved) failure = saved.error();
    });
    // Logged after the index lock is released.
    if (failure) log::warn(summaries_log, "agents: index save failed: {}", *failure);
}

std::optional<session::SessionSummary> operation_summary(SessionsState& sessions, const std::string& sid) {
    auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        auto found = map.find(sid);
        return found == map.end() ? nullptr : found->second;
    });
    std::optional<session::SessionSummary> summary;
    if (live) summary = live->summary();
    return sessions.index.with([&](journal::Index& loaded) -> std::optional<session::SessionSummary> {
        const auto* entry = sessions.index_entry(loaded, sid);
        // Without an entry the live summary stands alone; if there is no live session either, this
        // is none.
        if (entry == nullptr) return summary;
        // Standby wins over a live object: the sid is reported as none even if a session is
        // running under it.
        if (is_standby(*entry)) return std::nullopt;
        if (!summary) return summary_from_entry(*entry);
        merge_entry_fields(*summary, *entry);
        return summary;
    });
}

// Builds on operation_summary and adds what the refresh store knows. session_list does the same
// for many rows with one snapshot; here the snapshot is made for a single sid.
std::optional<session::SessionSummary> session_summary(SessionsState& sessions,
                                                      context_refresh::RefreshState& refresh, const std::string& sid) {
    auto found = operation_summary(sessions, sid);
    if (!found) return found;
    found->refresh = context_refresh::snapshot(refresh, sid);
    auto decoration = refresh.with_store(
        [](const refresh_store::Store& store) { return recovery::DecorationSnapshot::make(store); });
    decoration.decorate(*found);
    return found;
}

std::map<std::string, session::SessionSummary> process_summaries(SessionsState& sessions) {
    std::map<std::string, session::SessionSummary> out;
    for (const auto& live : snapshot(sessions)) {
        auto summary = live->summary();
        // Copied out first, because the summary that holds it is moved into the map. If two
        // sessions report the same sid, the later one replaces the earlier.
        auto sid = summary.sid;
        out.insert_or_assign(std::move(sid), std::move(summary));
    }
    return out;
}

// Unlike session_list, it leaves out sessions known only from the index, and adds no refresh or
// decoration. Rows come in sid order, from the map.
std::vector<session::SessionSummary> live_summaries(SessionsState& sessions) {
    auto live = process_summaries(sessions);
    return sessions.index.with([&](journal::Index& loaded) {
        std::vector<session::SessionSummary> out;
        for (auto& [sid, summary] : live) {
            const auto* entry = sessions.index_entry(loaded, sid);
            if (entry != nullptr && is_standby(*entry)) continue;
            if (entry != nullptr) merge_entry_fields(summary, *entry);
            out.push_back(std::move(summary));
        }
        return out;
    });
}

// The live session's directory comes first, then the entry's. Standby entries are not filtered
// here, so a sid that operation_summary reports as none can still have a directory.
std::optional<std::string> cwd_of(SessionsState& sessions, const std::string& sid) {
    auto live = sessions.sessions.with([&](const auto& map) -> std::optional<std::string> {
        auto found = map.find(sid);
        if (found == map.end()) return std::nullopt;
        return found->second->summary().cwd;
    });
    if (live) return live;
    return sessions.index.with([&](const journal::Index& loaded) -> std::optional<std::string> {
        if (const auto* entry = loaded.get(sid)) return entry->cwd;
        return std::nullopt;
    });
}

// Sessions that are not busy are left out altogether. Three busy sessions, one of them anchored to
// an agent, give agents 1 and sessions 2.
SessionTally busy_tally(SessionsState& sessions) {
    SessionTally tally;
    for (const auto& live : snapshot(sessions)) {
        if (!live->busy()) continue;
        if (live->summary().anchor.is_agent())
            ++tally.agents;
        else
            ++tally.sessions;
    }
    return tally;
}

// Counts by state instead of busy(), so a live session that is idle is included here.
SessionTally live_tally(SessionsState& sessions) {
    SessionTally tally;
    for (const auto& live : snapshot(sessions)) {
        if (!session::is_live(live->state())) continue;
        if (live->summary().anchor.is_agent())
            ++tally.agents;
        else
            ++tally.sessions;
    }
    return tally;
}

// The same test as live_tally without the split, so the anchor is not looked at.
std::uint64_t live_sessions(SessionsState& sessions) {
    std::uint64_t count = 0;
    for (const auto& live : snapshot(sessions))
        if (session::is_live(live->state())) ++count;
    return count;
}

}  // namespace corvane::agents
