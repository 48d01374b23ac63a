// The state machine, the journal and change publishing, and the summary
// they publish.

#include <limits>

#include <nlohmann/json.hpp>

#include "agents/model_selection.h"
#include "agents/workload/policy.h"

#include "agents/session/object.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

void raise(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Only the JSON boolean true at /meta/steering/supported counts.
bool advertises_steering(const Json& capabilities) {
    const Json* at = &capabilities;
    for (const char* key : {"meta", "steering", "supported"}) {
        if (!at->is_object()) return false;
        const auto found = at->find(key);
        if (found == at->end()) return false;
        at = &*found;
    }
    return at->is_boolean() && at->get<bool>();
}

SteeringCapability steering_of(engines::EngineId engine, State state, const Json& capabilities) {
    if (is_final(state)) return {.version = 1, .supported = false, .reason = "session_ended"};
    if (!engines::spec(engine).steering) return {.version = 1, .supported = false, .reason = "unsafe_idle_fallback"};
    if (advertises_steering(capabilities)) return {.version = 1, .supported = true, .reason = ""};
    return {.version = 1, .supported = false, .reason = "not_advertised"};
}

}  // namespace

SessionSummary Session::summary() const {
    return inner.with([this](const Inner& in) {
        SessionSummary out;
        out.recovery_version = sink->recovery_version();
        out.host_handoff = sink->host_handoff();
        out.sid = sid;
        out.engine = std::string{engines::wire_name(engine)};
        out.profile = profile;
        out.agent_provenance = provenance;
        if (auto lane = sink->personal_lane()) out.personal_lane = std::move(lane->value);
        if (in.selection_override)
            out.runtime_selection = model_selection::to_json(*in.selection_override);
        else if (start_selection)
            out.runtime_selection = model_selection::to_json(*start_selection);
        if (auto reason = sink->launch_reason()) out.launch_reason = std::move(reason->value);
        if (start_selection && start_selection->workload_unavailable)
            out.helper_unavailable = workload::to_json(*start_selection->workload_unavailable);
        out.model = in.model;
        out.effort = in.effort;
        out.cwd = cwd.string();
        out.anchor = anchor;
        out.state = in.state;
        out.title = in.title;
        out.started = started;
        out.pending_permissions = in.pending_permissions.size();
        out.detail = in.detail;
        out.acp_session_id = in.acp_session_id;
        out.config_options = in.config_options;
        out.available_commands = in.available_commands;
        out.capabilities = in.capabilities;
        out.steering = steering_of(engine, in.state, in.capabilities);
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
        if (in.busy && in.turn_origin) {
            if (const auto* request = in.turn_origin->request()) out.turn_request = request->request;
        }
        out.stop = in.stop;
        if (in.stopped_work) out.stopped_work = marked::to_json(*in.stopped_work);
        out.revision = in.revision;
        return out;
    });
}

void Session::set_state(State next, std::optional<std::string> detail) {
    const bool changed = inner.with([&](Inner& in) {
        if (is_final(in.state) || (!detail && next == in.state)) return false;
        in.state = next;
        if (is_final(next)) in.corvane_tools_ready = false;
        raise(in.revision);
        if (detail) in.detail = *detail;
        return true;
    });
    if (!changed) return;
    journal_state(wire_word(next), detail);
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
