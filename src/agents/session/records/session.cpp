/*
 * Turns session records into JSON values and reads some of them back. Plain records go through
 * constant field tables, and where a record can also be read, the same table serves both
 * directions, so the keys can't drift apart. The anchor and the tools state are variants, so they
 * are written by hand as objects tagged with "kind" or "state". The summary table calls the other
 * writers for its nested records, so one to_json call gives the whole row. No state is kept
 * between calls; failed reads come back as error values.
 */
#include "agents/session/records/session.h"

#include <array>

#include "json/fields.h"
#include "text/words.h"

namespace corvane::agents::session {

namespace {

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
constexpr json::Fields steering_fields{field<&SteeringCapability::version>("version"),
                                       field<&SteeringCapability::supported>("supported"),
                                       field<&SteeringCapability::reason>("reason")};
// parent_epoch has no entry here, so two workers that differ only in it compare unequal yet give
// the same JSON.
constexpr json::Fields worker_fields{field<&WorkerOf::parent>("parent"), field<&WorkerOf::index>("index")};

// to_json is an overload set, and a table entry needs one definite function. Naming the record
// type, as in record_json<StopFact>, picks that function.
template <typename T>
Json record_json(const T& record) {
    return to_json(record);
}
// Steering and worker records have no to_json overload of their own; the summary table reaches
// their tables through these two functions.
Json steering_json(const SteeringCapability& steering) { return steering_fields.write(steering); }
Json worker_json(const WorkerOf& worker) { return worker_fields.write(worker); }

using json::enum_field;
using json::value_field;
using Summary = SessionSummary;

// Written only: the row is made afresh from the session and its index
// entry, never read back.
constexpr json::Fields summary_fields{
    field<&Summary::recovery_version>("recovery_version"),
    field<&Summary::host_handoff>("host_handoff"),
    field<&Summary::refresh>("refresh", Presence::omit_when_empty),
    field<&Summary::sid>("sid"),
    field<&Summary::engine>("engine"),
    field<&Summary::profile>("profile"),
    value_field<&Summary::agent_provenance, nullptr, record_json<AgentProvenance>>("agent_provenance",
                                                                                  Presence::optional),
    field<&Summary::personal_lane>("personal_lane", Presence::omit_when_empty),
    field<&Summary::runtime_selection>("runtime_selection", Presence::optional),
    field<&Summary::launch_reason>("launch_reason", Presence::omit_when_empty),
    field<&Summary::helper_unavailable>("helper_unavailable", Presence::omit_when_empty),
    field<&Summary::model>("model", Presence::optional),
    field<&Summary::effort>("effort", Presence::optional),
    field<&Summary::cwd>("cwd"),
    value_field<&Summary::anchor, nullptr, record_json<SessionAnchor>>("anchor"),
    enum_field<&Summary::state, state_words>("state"),
    field<&Summary::title>("title", Presence::optional),
    field<&Summary::started>("started"),
    field<&Summary::pending_permissions>("pending_permissions"),
    field<&Summary::detail>("detail", Presence::optional),
    field<&Summary::acp_session_id>("acp_session_id", Presence::optional),
    field<&Summary::config_options>("config_options"),
    field<&Summary::available_commands>("available_commands"),
    field<&Summary::capabilities>("capabilities"),
    value_field<&Summary::steering, nullptr, steering_json>("steering"),
    value_field<&Summary::corvane_tools, nullptr, record_json<CorvaneToolsState>>("corvane_tools"),
    field<&Summary::corvane_tools_ready>("corvane_tools_ready"),
    field<&Summary::usage>("usage", Presence::optional),
    field<&Summary::additional_dirs>("additional_dirs"),
    field<&Summary::seq>("seq"),
    field<&Summary::label>("label", Presence::optional),
    field<&Summary::workflow>("workflow", Presence::optional),
    field<&Summary::invocation>("invocation", Presence::optional),
    field<&Summary::pinned>("pinned"),
    field<&Summary::archived>("archived"),
    field<&Summary::journal_pruned>("journal_pruned", Presence::omit_when_empty),
    field<&Summary::commits>("commits"),
    value_field<&Summary::continued_from, nullptr, record_json<ContinuedFrom>>("continued_from", Presence::optional),
    field<&Summary::continued_in>("continued_in", Presence::optional),
    field<&Summary::turn_request>("turn_request", Presence::optional),
    value_field<&Summary::stop, nullptr, record_json<StopFact>>("stop", Presence::omit_when_empty),
    field<&Summary::stopped_work>("stopped_work", Presence::omit_when_empty),
    value_field<&Summary::worker, nullptr, worker_json>("worker", Presence::omit_when_empty),
};

}  // namespace

// The match is exact and ignores the group: Persona{7, "my-agent"} passes, while Persona{7,
// "My-Agent"} and any Agent anchor do not.
bool SessionAnchor::is_my_agent() const {
    const auto* persona = std::get_if<Persona>(&kind);
    return persona != nullptr && persona->persona == "my-agent";
}

// Items, new tasks, discussions and personas other than "my-agent" are not private. A new anchor
// kind also counts as not private until it is added here.
bool SessionAnchor::private_to_owner() const { return is_my_agent() || is_agent(); }

std::optional<HelperBoundary> HelperBoundary::of(engines::EngineId engine, const CorvaneToolsState& tools) {
    const auto* brokered = std::get_if<CorvaneToolsState::Brokered>(&tools.state);
    // The null test has to come first, since the last test reads through the pointer. That last
    // test asks whether a list is present, not whether it holds anything.
    if (brokered == nullptr || engine != engines::EngineId::claude || !brokered->helper_tools) return std::nullopt;
    // Server and tool list are copied, so the boundary stays valid after the tools state changes
    // or goes away.
    return HelperBoundary{brokered->server, *brokered->helper_tools};
}

// Json keeps insertion order, so the order of the assignments is the order of the keys: Item{4, 9}
// gives {"kind":"item","group":4,"id":9}. The kind words must stay the same as those read_anchor
// compares with.
Json to_json(const SessionAnchor& anchor) {
    Json out = Json::object();
    std::visit(
        [&out](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            // body is a const reference, so without the decay T would equal none of the
            // alternatives and each one would fall to the last branch.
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
                // A missing seed leaves the key out instead of writing null. An empty string is
                // still a seed and is written as "".
                if (body.seed) out["seed"] = *body.seed;
            } else if constexpr (std::is_same_v<T, SessionAnchor::Persona>) {
                out["kind"] = "persona";
                out["group"] = body.group;
                out["persona"] = body.persona;
            } else {
                // Only Agent is left for this branch. A new alternative without its own branch
                // would land here too, and would compile only if it had both group and agent.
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

// Brokered's helper_tools gets no key, so a HelperBoundary can't be rebuilt from this JSON; it has
// to come from the state in memory.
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
                // The key appears only when true, so its absence means false.
                if (body.browser) out["browser"] = true;
            } else if constexpr (std::is_same_v<T, CorvaneToolsState::EngineConfig>) {
                out["state"] = "engine_config";
                out["scope"] = body.scope;
            } else if constexpr (std::is_same_v<T, CorvaneToolsState::Unavailable>) {
                out["state"] = "unavailable";
                out["reason"] = body.reason;
            } else {
                // None carries no data, and this branch reads nothing from body. A new alternative
                // without its own branch would therefore compile and be written as "none".
                out["state"] = "none";
            }
        },
        tools.state);
    return out;
}

// Paths go in unchecked. write_summary tests them before calling this, because its text step
// replaces ill-formed bytes and would otherwise alter a path silently.
Json to_json(const SessionSummary& summary) { return summary_fields.write(summary); }

Json to_json(const std::vector<SessionSummary>& summaries) {
    // Starting from an array makes an empty list come out as [] and not null.
    Json out = Json::array();
    for (const auto& summary : summaries) out.push_back(to_json(summary));
    return out;
}

std::expected<SessionAnchor, json::Error> read_anchor(const Json& value) {
    auto reader = object_of(value, "internally tagged enum SessionAnchor");
    if (!reader) return std::unexpected(reader.error());
    // This test comes before at(), which throws when the key is absent.
    if (!reader->has("kind")) return std::unexpected(json::missing_field("kind"));
    const Json& kind_value = value.at("kind");
    if (!kind_value.is_string()) return std::unexpected(json::invalid_type(kind_value, "variant identifier"));
    // A reference into value, not a copy; it is used only while value is alive.
    const auto& word = kind_value.get_ref<const std::string&>();

    // Read once for all kinds, but its error is held back until a kind matches. {"kind":"other"}
    // is thus reported as an unknown variant, not as a missing group.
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
        // Two layers: the outer result carries a read error, the inner optional tells whether
        // there is a seed. Testing seed here checks only the first.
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
        // The list names the words the branches above accept; a new kind needs a branch, an entry
        // here and a writer in to_json.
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

// The pointer leads into the caller's selection, so it is good only while that object lives
// unchanged. Don't keep it from a temporary.
const Json* selection_member(const std::optional<Json>& selection, std::string_view key) {
    if (!selection || !selection->is_object()) return nullptr;
    const auto found = selection->find(key);
    if (found == selection->end() || found->is_null()) return nullptr;
    return &*found;
}

// Returns a copy, free of the selection's lifetime. A member of another type counts as none:
// {"model":5} gives no text for "model".
std::optional<std::string> selection_text(const std::optional<Json>& selection, std::string_view key) {
    const auto* value = selection_member(selection, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace corvane::agents::session
