#include "agents/runtime/state/records.h"

#include <chrono>

#include "agents/runtime/state/sessions.h"
#include "agents/queue/refresh/state/refresh_state.h"
#include "agents/runtime/state/values.h"
#include "agents/recovery/status/status.h"
#include "agents/session/object/object.h"
#include "agents/session/echo/checks.h"
#include "log/log.h"

namespace corvane::agents {

namespace {

constexpr std::string_view log_target = "corvane::agents";

std::uint64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<session::WorkerOf> worker_of(const journal::IndexEntry& entry) {
    auto link = worker_entry(entry);
    if (!link) return std::nullopt;
    return session::WorkerOf{link->parent, link->index, link->parent_epoch};
}

// An object-valued extra field; none when absent or null.
std::optional<nlohmann::ordered_json> record_field(const journal::IndexEntry& entry, std::string_view key) {
    const auto* value = entry.extra_field(key);
    if (value == nullptr || value->is_null() || !value->is_object()) return std::nullopt;
    return *value;
}

template <typename R>
auto read_or_none(const std::optional<nlohmann::ordered_json>& value, R reader) -> std::optional<
    typename std::invoke_result_t<R, const nlohmann::ordered_json&>::value_type> {
    if (!value) return std::nullopt;
    auto read = reader(*value);
    if (!read) return std::nullopt;
    return std::move(*read);
}

bool entry_file_missing(const std::filesystem::path& path) {
    std::error_code error;
    return !std::filesystem::is_regular_file(path, error);
}

template <typename Sessions>
std::vector<std::shared_ptr<session::Session>> snapshot(Sessions& sessions) {
    return sessions.with([](const auto& map) {
        std::vector<std::shared_ptr<session::Session>> out;
        out.reserve(map.size());
        for (const auto& [sid, live] : map) out.push_back(live);
        return out;
    });
}

}  // namespace

bool is_standby(const journal::IndexEntry& entry) {
    const auto* standby = entry.extra_field("refresh_standby");
    return standby != nullptr && standby->is_boolean() && standby->get<bool>();
}

session::SessionSummary summary_from_entry(const journal::IndexEntry& entry) {
    session::SessionSummary s;
    if (const auto* version = entry.extra_field("recovery_version"); version != nullptr)
        s.recovery_version = static_cast<std::uint8_t>(unsigned_of(*version).value_or(0) & 0xff);
    if (const auto* handoff = entry.extra_field("host_handoff"); handoff != nullptr && handoff->is_boolean())
        s.host_handoff = handoff->get<bool>();
    s.sid = entry.sid;
    s.engine = entry.engine;
    s.profile = entry.profile.value_or("default");
    s.agent_provenance = read_or_none(entry.agent_provenance, session::read_provenance);
    // A row whose proof does not read is a session without one.
    if (const auto* lane = entry.extra_field("personal_lane"))
        if (auto proof = json::read<personal_jobs::LaneProof>(*lane)) s.personal_lane = personal_jobs::to_json(*proof);
    s.runtime_selection = record_field(entry, "runtime_selection");
    s.launch_reason = record_field(entry, "launch_reason");
    s.model = entry.model;
    s.effort = entry.effort;
    s.cwd = entry.cwd;
    auto anchor = session::read_anchor(entry.anchor);
    s.anchor = anchor ? std::move(*anchor) : session::SessionAnchor{session::SessionAnchor::Discuss{0, std::nullopt}};
    s.state = session::state_from_word(entry.state);
    s.title = entry.title;
    s.started = entry.started;
    s.pending_permissions = 0;
    s.detail = entry.detail;
    s.acp_session_id = entry.acp_session_id;
    s.steering = session::SteeringCapability{1, false, "session_ended"};
    s.corvane_tools = session::CorvaneToolsState{session::CorvaneToolsState::None{}};
    s.additional_dirs = entry.additional_dirs;
    s.seq = 0;
    s.label = entry.custom_label ? entry.custom_label : entry.label;
    s.workflow = entry.workflow;
    s.invocation = entry.invocation;
    s.pinned = entry.pinned;
    s.archived = entry.archived;
    s.journal_pruned = entry.journal_pruned;
    s.continued_from = read_or_none(entry.continued_from, session::read_continued_from);
    s.continued_in = entry.continued_in;
    s.stop = read_or_none(entry.stop, session::read_stop);
    s.worker = worker_of(entry);
    return s;
}

void merge_entry_fields(session::SessionSummary& s, const journal::IndexEntry& entry) {
    s.label = entry.custom_label ? entry.custom_label : entry.label;
    s.workflow = entry.workflow;
    s.invocation = entry.invocation;
    s.continued_in = entry.continued_in;
    if (!s.effort) s.effort = entry.effort;
    if (entry.profile) s.profile = *entry.profile;
    s.pinned = entry.pinned;
    s.archived = entry.archived;
    if (!s.continued_from) s.continued_from = read_or_none(entry.continued_from, session::read_continued_from);
    if (!s.stop) s.stop = read_or_none(entry.stop, session::read_stop);
    s.worker = worker_of(entry);
}

journal::IndexEntry* SessionsState::index_entry(journal::Index& loaded, const std::string& sid) {
    return index_pos.with([&](std::map<std::string, std::size_t>& positions) -> journal::IndexEntry* {
        if (auto cached = positions.find(sid); cached != positions.end() && cached->second < loaded.sessions.size() &&
                                               loaded.sessions[cached->second].sid == sid)
            return &loaded.sessions[cached->second];
        for (std::size_t i = 0; i < loaded.sessions.size(); ++i) {
            if (loaded.sessions[i].sid == sid) {
                positions[sid] = i;
                return &loaded.sessions[i];
            }
        }
        positions.erase(sid);
        return nullptr;
    });
}

void SessionsState::record(const session::SessionSummary& summary) {
    const auto path = index_path();
    std::optional<std::string> failure;
    index.with([&](journal::Index& loaded) {
        const journal::IndexEntry* cached = index_entry(loaded, summary.sid);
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
            entry->set_extra("runtime_selection", summary.runtime_selection.value_or(nullptr));
            if (summary.personal_lane) entry->set_extra("personal_lane", *summary.personal_lane);
            entry->set_extra("launch_reason", summary.launch_reason.value_or(nullptr));
            entry->set_extra("continuation_selection_confirmed", session::continuation_selection_confirmed(summary));
            entry->effort = summary.effort;
            entry->title = summary.title;
            entry->acp_session_id = summary.acp_session_id;
            if (!is_standby(*entry))
                entry->continued_from = summary.continued_from
                                            ? std::optional<nlohmann::ordered_json>{to_json(*summary.continued_from)}
                                            : std::nullopt;
            if (summary.stop) entry->stop = to_json(*summary.stop);
        }
        loaded.set_state(summary.sid, session::wire_word(summary.state), summary.detail, now_secs());

        const bool retry = journal::index_retry().contains(path);
        const bool changed = entry != nullptr && (!before || *before != *entry);
        const bool save = entry != nullptr ? (changed || retry || entry_file_missing(path)) : retry;
        if (!save || index_saves.defer()) return;
        if (auto saved = loaded.save(path); !saved) failure = saved.error();
    });
    if (failure) log::warn(log_target, "agents: index save failed: {}", *failure);
}

std::optional<session::SessionSummary> SessionsState::operation_summary(const std::string& sid) {
    auto live = sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        auto found = map.find(sid);
        return found == map.end() ? nullptr : found->second;
    });
    std::optional<session::SessionSummary> summary;
    if (live) summary = live->summary();
    return index.with([&](journal::Index& loaded) -> std::optional<session::SessionSummary> {
        const auto* entry = index_entry(loaded, sid);
        if (entry == nullptr) return summary;
        if (is_standby(*entry)) return std::nullopt;
        if (!summary) return summary_from_entry(*entry);
        merge_entry_fields(*summary, *entry);
        return summary;
    });
}

std::optional<session::SessionSummary> session_summary(SessionsState& sessions,
                                                      context_refresh::RefreshState& refresh, const std::string& sid) {
    auto found = sessions.operation_summary(sid);
    if (!found) return found;
    found->refresh = context_refresh::snapshot(refresh, sid);
    auto decoration = refresh.with_store(
        [](const refresh_store::Store& store) { return recovery::DecorationSnapshot::make(store); });
    decoration.decorate(*found);
    return found;
}

void SessionsState::decorate(session::SessionSummary& summary) {
    index.with([&](journal::Index& loaded) {
        if (const auto* entry = index_entry(loaded, summary.sid)) merge_entry_fields(summary, *entry);
    });
}

std::map<std::string, session::SessionSummary> SessionsState::process_summaries() {
    std::map<std::string, session::SessionSummary> out;
    for (const auto& live : snapshot(sessions)) {
        auto summary = live->summary();
        auto sid = summary.sid;
        out.insert_or_assign(std::move(sid), std::move(summary));
    }
    return out;
}

std::vector<session::SessionSummary> SessionsState::live_summaries() {
    auto live = process_summaries();
    return index.with([&](journal::Index& loaded) {
        std::vector<session::SessionSummary> out;
        for (auto& [sid, summary] : live) {
            const auto* entry = index_entry(loaded, sid);
            if (entry != nullptr && is_standby(*entry)) continue;
            if (entry != nullptr) merge_entry_fields(summary, *entry);
            out.push_back(std::move(summary));
        }
        return out;
    });
}

std::optional<std::string> SessionsState::cwd_of(const std::string& sid) {
    auto live = sessions.with([&](const auto& map) -> std::optional<std::string> {
        auto found = map.find(sid);
        if (found == map.end()) return std::nullopt;
        return found->second->summary().cwd;
    });
    if (live) return live;
    return index.with([&](const journal::Index& loaded) -> std::optional<std::string> {
        if (const auto* entry = loaded.get(sid)) return entry->cwd;
        return std::nullopt;
    });
}

SessionTally SessionsState::busy_tally() {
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

SessionTally SessionsState::live_tally() {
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

std::uint64_t SessionsState::live_sessions() {
    std::uint64_t count = 0;
    for (const auto& live : snapshot(sessions))
        if (session::is_live(live->state())) ++count;
    return count;
}

}  // namespace corvane::agents
