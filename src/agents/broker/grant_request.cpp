#include "agents/broker/grant_request.h"

#include <variant>

namespace corvane::agents::broker {

namespace {

using Json = session::Json;

std::uint64_t group_of(const session::SessionAnchor& anchor) {
    return std::visit([](const auto& kind) { return kind.group; }, anchor.kind);
}

}  // namespace

std::expected<Json, std::string> grant_body(const GrantSubject& subject) {
    // A session whose anchor names no workspace has group 0.
    const std::uint64_t group = group_of(subject.anchor);
    if (group == 0) return std::unexpected(std::string{"this session names no workspace"});
    Json body = Json::object();
    body["sid"] = subject.sid;
    body["group"] = group;
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, session::SessionAnchor::Item>) body["anchor"] = "item";
            if constexpr (std::is_same_v<Kind, session::SessionAnchor::NewTask>) body["anchor"] = "new_task";
            if constexpr (std::is_same_v<Kind, session::SessionAnchor::Discuss>) body["anchor"] = "discuss";
            if constexpr (std::is_same_v<Kind, session::SessionAnchor::Persona>) body["anchor"] = "persona";
            if constexpr (std::is_same_v<Kind, session::SessionAnchor::Agent>) body["anchor"] = "agent";
        },
        subject.anchor.kind);
    body["workflow"] = subject.workflow.value_or("");
    body["engine"] = subject.engine;
    body["model"] = subject.model.value_or("");
    if (const auto* item = std::get_if<session::SessionAnchor::Item>(&subject.anchor.kind)) body["item"] = item->id;
    if (const auto* persona = std::get_if<session::SessionAnchor::Persona>(&subject.anchor.kind))
        body["persona"] = persona->persona;
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&subject.anchor.kind))
        body["agent"] = agent->agent;
    if (subject.invocation) body["invocation"] = *subject.invocation;
    return body;
}

bool agent_owned(const Json& body) {
    const auto anchor = body.value("anchor", std::string{});
    return anchor == "agent" || (anchor == "persona" && body.value("persona", std::string{}) == "my-agent");
}

bool same_sign_in(const auth::AuthContext& context, const session::AgentProvenance& provenance) {
    return provenance.origin == context.api_base && context.user_id && *context.user_id == provenance.owner;
}

std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
    const auth::AuthContext& context, const Json& body, const std::optional<session::AgentProvenance>& provenance) {
    if (!agent_owned(body)) return std::optional<std::uint64_t>{};
    if (!provenance) return std::unexpected(std::string{"agent provenance is missing; start a fresh session"});
    if (!same_sign_in(context, *provenance)) return std::unexpected(std::string{"agent sign-in changed"});
    return std::optional<std::uint64_t>{provenance->ownership_epoch};
}

void stamp_host_versions(Json& body) {
    body["agent_type_follow_version"] = 1;
    body["my_agent_privacy_version"] = 1;
}

}  // namespace corvane::agents::broker
