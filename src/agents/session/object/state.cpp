// The state machine, the journal and change publishing, and the summary
// they publish.

#include "agents/session/object/object.h"

#include <nlohmann/json.hpp>

#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/engines/workload/policy.h"
#include "agents/signin/local_secrets/local_secrets.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

SessionSummary Session::summary() const {
    return inner.with([this](const Inner& in) {
        SessionSummary out;
        out.recovery_version = sink->recovery_version();
        out.host_handoff = sink->host_handoff();
        out.sid = sid;
        out.engine = std::string{engines::wire_name(engine)};
        out.profile = profile;
        out.agent_provenance = provenance;
        if (auto lane = sink->personal_lane()) out.personal_lane = personal_jobs::to_json(*lane);
        if (in.selection_override)
            out.runtime_selection = model_selection::to_json(*in.selection_override);
        else if (start_selection)
            out.runtime_selection = model_selection::to_json(*start_selection);
        if (auto reason = sink->launch_reason()) out.launch_reason = usage::to_json(*reason);
        if (start_selection && start_selection->workload_unavailable)
            out.helper_unavailable = workload::to_json(*start_selection->workload_unavailable);
        out.model = in.model;
        out.effort = in.effort;
        out.cwd = cwd.string();
        out.anchor = anchor;
        out.state = in.state;
        if (in.title) out.title = in.title->text();
        out.started = started;
        out.pending_permissions = in.pending_permissions.size();
        if (in.detail) out.detail = in.detail->text();
        out.acp_session_id = in.acp_session_id;
        out.config_options = in.config_options;
        out.available_commands = in.available_commands;
        out.capabilities = in.capabilities;
        out.steering = steering_of(in.state, engine, in.capabilities);
        out.corvane_tools = in.corvane_tools;
        out.corvane_tools_ready = in.corvane_tools_ready && !is_final(in.state);
        out.usage = in.usage;
        out.additional_dirs.reserve(in.additional_dirs.size());
        for (const auto& dir : in.additional_dirs) out.additional_dirs.push_back(dir.string());
        out.seq = in.journal_seq;
        out.invocation = invocation;
        out.commits.reserve(in.commits.size());
        for (const auto& commit : in.commits) out.commits.push_back(gitwatch::to_json(commit));
        out.continued_from = in.continued_from;
        out.turn_request = turn_request_of(in.busy, in.turn_origin);
        out.stop = in.stop;
        if (in.stopped_work) out.stopped_work = marked::to_json(*in.stopped_work);
        out.revision = in.revision;
        return out;
    });
}

void Session::set_state(State next, std::optional<local_secrets::Scrubbed> detail) {
    const auto text = detail ? std::optional{detail->text()} : std::nullopt;
    const bool changed = inner.with([&](Inner& in) {
        if (is_final(in.state) || (!detail && next == in.state)) return false;
        in.state = next;
        if (is_final(next)) in.corvane_tools_ready = false;
        in.raise_revision();
        if (detail) in.detail = std::move(*detail);
        return true;
    });
    if (!changed) return;
    journal_state(wire_word(next), text);
    sink->changed(summary());
    if (!is_final(next)) return;
    auto reason = inner.with([](const Inner& in) -> std::optional<std::string> {
        if (in.stop) return in.stop->reason;
        return std::nullopt;
    });
    sink->work_ended(sid, reason);
}

void Session::recompute_state() {
    const auto now = clock->monotonic_now();
    const auto next = inner.with([&](Inner& in) -> std::optional<State> {
        if (is_final(in.state)) return std::nullopt;
        const bool held = !in.pending_permissions.empty() || in.cancelling;
        if (in.state != State::waiting) {
            in.idle_since.reset();
            return !in.busy || held ? State::waiting : State::running;
        }
        if (in.busy) {
            in.idle_since.reset();
            return held ? State::waiting : State::running;
        }
        if (!in.queue.empty() || !in.pending_permissions.empty())
            in.idle_since.reset();
        else if (!in.idle_since)
            in.idle_since = now;
        return State::waiting;
    });
    if (next) set_state(*next);
}

void Session::journal(std::string kind, Json payload) {
    const auto seq = inner.with([](Inner& in) { return ++in.journal_seq; });
    const journal::JournalLine line{
        .seq = seq, .at = unix_secs(*clock), .kind = std::move(kind), .payload = std::move(payload)};
    sink->update(sid, line);
}

void Session::journal_state(std::string_view word, const std::optional<std::string>& detail) {
    Json payload = Json::object();
    payload["state"] = std::string{word};
    payload["detail"] = detail ? Json(*detail) : Json(nullptr);
    journal("state", std::move(payload));
}

void Session::publish_change() {
    sink->changed(summary());
}

}  // namespace corvane::agents::session
