#include "agents/session/records/session.h"

#include <array>

#include "json/fields.h"

namespace corvane::agents::session {

namespace {

constexpr std::array<std::string_view, 5> state_words = {"starting", "running", "waiting", "exited", "failed"};

template <typename T>
Json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, Json>) {
        return *value;
    } else {
        return Json(*value);
    }
}

Json optional_record(const auto& value) {
    if (!value) return nullptr;
    return to_json(*value);
}

std::expected<json::ObjectReader, json::Error> object_of(const Json& value, std::string_view expecting) {
    return json::ObjectReader::of(value, expecting);
}

using json::field;
using json::Presence;

// An epoch missing from an older record reads as 0.
constexpr json::Fields provenance_fields{field<&AgentProvenance::ownership_epoch>("ownership_epoch", Presence::optional),
                                         field<&AgentProvenance::origin>("origin"),
                                         field<&AgentProvenance::owner>("owner")};
constexpr json::Fields continued_fields{field<&ContinuedFrom::sid>("sid"), field<&ContinuedFrom::memory>("memory")};
constexpr json::Fields stop_fields{field<&StopFact::reason>("reason"),
                                   field<&StopFact::value>("value", Presence::omit_when_empty)};

}  // namespace

std::string_view wire_word(State state) { return state_words[static_cast<std::size_t>(state)]; }

State state_from_word(std::string_view word) {
    for (std::size_t i = 0; i < 4; ++i)
        if (state_words[i] == word) return static_cast<State>(i);
    return State::failed;
}

bool SessionAnchor::is_my_agent() const {
    const auto* persona = std::get_if<Persona>(&kind);
    return persona != nullptr && persona->persona == "my-agent";
}

bool SessionAnchor::private_to_owner() const { return is_my_agent() || is_agent(); }

std::optional<HelperBoundary> HelperBoundary::of(engines::EngineId engine, const CorvaneToolsState& tools) {
    const auto* brokered = std::get_if<CorvaneToolsState::Brokered>(&tools.state);
    if (brokered == nullptr || engine != engines::EngineId::claude || !brokered->helper_tools) return std::nullopt;
    return HelperBoundary{brokered->server, *brokered->helper_tools};
}

Json to_json(const SessionAnchor& anchor) {
    Json out = Json::object();
    std::visit(
        [&out](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, SessionAnchor::Item>) {
                out["kind"] = "item";
                out["group"] = body.group;
                out["id"] = body.id;
            } else if constexpr (std::is_same_v<T, SessionAnchor::NewTask>) {
                out["kind"] = "new_task";
                out["group"] = body.group;
                out["seed"] = body.seed;
            } else if constexpr (std::is_same_v<T, SessionAnchor::Discuss>) {
                out["kind"] = "discuss";
                out["group"] = body.group;
                if (body.seed) out["seed"] = *body.seed;
            } else if constexpr (std::is_same_v<T, SessionAnchor::Persona>) {
                out["kind"] = "persona";
                out["group"] = body.group;
                out["persona"] = body.persona;
            } else {
                out["kind"] = "agent";
                out["group"] = body.group;
                out["agent"] = body.agent;
            }
        },
        anchor.kind);
    return out;
}

Json to_json(const AgentProvenance& provenance) { return provenance_fields.write(provenance); }

Json to_json(const ContinuedFrom& continued) { return continued_fields.write(continued); }

Json to_json(const StopFact& stop) { return stop_fields.write(stop); }

Json to_json(const CorvaneToolsState& tools) {
    Json out = Json::object();
    std::visit(
        [&out](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, CorvaneToolsState::Brokered>) {
                out["state"] = "brokered";
                out["workspace"] = body.workspace;
                out["actions"] = body.actions;
                out["server"] = body.server;
                if (body.browser) out["browser"] = true;
            } else if constexpr (std::is_same_v<T, CorvaneToolsState::EngineConfig>) {
                out["state"] = "engine_config";
                out["scope"] = body.scope;
            } else if constexpr (std::is_same_v<T, CorvaneToolsState::Unavailable>) {
                out["state"] = "unavailable";
                out["reason"] = body.reason;
            } else {
                out["state"] = "none";
            }
        },
        tools.state);
    return out;
}

Json to_json(const SessionSummary& s) {
    Json out = Json::object();
    out["recovery_version"] = s.recovery_version;
    out["host_handoff"] = s.host_handoff;
    if (s.refresh) out["refresh"] = *s.refresh;
    out["sid"] = s.sid;
    out["engine"] = s.engine;
    out["profile"] = s.profile;
    out["agent_provenance"] = optional_record(s.agent_provenance);
    if (s.personal_lane) out["personal_lane"] = *s.personal_lane;
    out["runtime_selection"] = optional_json(s.runtime_selection);
    if (s.launch_reason) out["launch_reason"] = *s.launch_reason;
    if (s.helper_unavailable) out["helper_unavailable"] = *s.helper_unavailable;
    out["model"] = optional_json(s.model);
    out["effort"] = optional_json(s.effort);
    out["cwd"] = s.cwd;
    out["anchor"] = to_json(s.anchor);
    out["state"] = wire_word(s.state);
    out["title"] = optional_json(s.title);
    out["started"] = s.started;
    out["pending_permissions"] = s.pending_permissions;
    out["detail"] = optional_json(s.detail);
    out["acp_session_id"] = optional_json(s.acp_session_id);
    out["config_options"] = s.config_options;
    out["available_commands"] = s.available_commands;
    out["capabilities"] = s.capabilities;
    Json steering = Json::object();
    steering["version"] = s.steering.version;
    steering["supported"] = s.steering.supported;
    steering["reason"] = s.steering.reason;
    out["steering"] = std::move(steering);
    out["corvane_tools"] = to_json(s.corvane_tools);
    out["corvane_tools_ready"] = s.corvane_tools_ready;
    out["usage"] = optional_json(s.usage);
    out["additional_dirs"] = s.additional_dirs;
    out["seq"] = s.seq;
    out["label"] = optional_json(s.label);
    out["workflow"] = optional_json(s.workflow);
    out["invocation"] = optional_json(s.invocation);
    out["pinned"] = s.pinned;
    out["archived"] = s.archived;
    if (s.journal_pruned) out["journal_pruned"] = true;
    out["commits"] = Json::array();
    for (const auto& commit : s.commits) out["commits"].push_back(commit);
    out["continued_from"] = optional_record(s.continued_from);
    out["continued_in"] = optional_json(s.continued_in);
    out["turn_request"] = optional_json(s.turn_request);
    if (s.stop) out["stop"] = to_json(*s.stop);
    if (s.stopped_work) out["stopped_work"] = *s.stopped_work;
    if (s.worker) {
        Json worker = Json::object();
        worker["parent"] = s.worker->parent;
        worker["index"] = s.worker->index;
        out["worker"] = std::move(worker);
    }
    return out;
}

Json to_json(const std::vector<SessionSummary>& summaries) {
    Json out = Json::array();
    for (const auto& summary : summaries) out.push_back(to_json(summary));
    return out;
}

std::expected<SessionAnchor, json::Error> read_anchor(const Json& value) {
    auto reader = object_of(value, "internally tagged enum SessionAnchor");
    if (!reader) return std::unexpected(reader.error());
    if (!reader->has("kind")) return std::unexpected(json::missing_field("kind"));
    const Json& kind_value = value.at("kind");
    if (!kind_value.is_string()) return std::unexpected(json::invalid_type(kind_value, "variant identifier"));
    const auto& word = kind_value.get_ref<const std::string&>();

    auto group = reader->required<std::uint64_t>("group");
    SessionAnchor anchor;
    if (word == "item") {
        if (!group) return std::unexpected(group.error());
        auto id = reader->required<std::uint64_t>("id");
        if (!id) return std::unexpected(id.error());
        anchor.kind = SessionAnchor::Item{*group, *id};
    } else if (word == "new_task") {
        if (!group) return std::unexpected(group.error());
        auto seed = reader->required<std::string>("seed");
        if (!seed) return std::unexpected(seed.error());
        anchor.kind = SessionAnchor::NewTask{*group, std::move(*seed)};
    } else if (word == "discuss") {
        if (!group) return std::unexpected(group.error());
        auto seed = reader->optional<std::string>("seed");
        if (!seed) return std::unexpected(seed.error());
        anchor.kind = SessionAnchor::Discuss{*group, std::move(*seed)};
    } else if (word == "persona") {
        if (!group) return std::unexpected(group.error());
        auto persona = reader->required<std::string>("persona");
        if (!persona) return std::unexpected(persona.error());
        anchor.kind = SessionAnchor::Persona{*group, std::move(*persona)};
    } else if (word == "agent") {
        if (!group) return std::unexpected(group.error());
        auto agent = reader->required<std::uint64_t>("agent");
        if (!agent) return std::unexpected(agent.error());
        anchor.kind = SessionAnchor::Agent{*group, *agent};
    } else {
        return std::unexpected(json::unknown_variant(word, {"item", "new_task", "discuss", "persona", "agent"}));
    }
    return anchor;
}

std::expected<AgentProvenance, json::Error> read_provenance(const Json& value) {
    return provenance_fields.read<AgentProvenance>(value, "struct AgentProvenance");
}

std::expected<ContinuedFrom, json::Error> read_continued_from(const Json& value) {
    return continued_fields.read<ContinuedFrom>(value, "struct ContinuedFrom");
}

std::expected<StopFact, json::Error> read_stop(const Json& value) {
    return stop_fields.read<StopFact>(value, "struct StopFact");
}

const Json* selection_member(const std::optional<Json>& selection, std::string_view key) {
    if (!selection || !selection->is_object()) return nullptr;
    const auto found = selection->find(key);
    if (found == selection->end() || found->is_null()) return nullptr;
    return &*found;
}

std::optional<std::string> selection_text(const std::optional<Json>& selection, std::string_view key) {
    const auto* value = selection_member(selection, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace corvane::agents::session
