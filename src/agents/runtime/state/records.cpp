#include "agents/runtime/state/records.h"

#include "agents/personal_jobs/records/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/values.h"

namespace corvane::agents {

namespace {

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

void SessionsState::decorate(session::SessionSummary& summary) {
    index.with([&](journal::Index& loaded) {
        if (const auto* entry = index_entry(loaded, summary.sid)) merge_entry_fields(summary, *entry);
    });
}

}  // namespace corvane::agents
