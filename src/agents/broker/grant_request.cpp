/*
 * Builds the JSON body of a grant request from a session and decides which ownership epoch goes
 * with it. grant_body writes the anchor kind and its identifier; agent_owned later reads those
 * same keys back, so the strings in both must agree. For agent-owned bodies, grant_source_epoch
 * also demands provenance recorded under the current sign-in.
 */
#include "agents/broker/grant_request.h"

#include <variant>

#include "text/overloaded.h"

namespace corvane::agents::broker {

namespace {

using Json = session::Json;

// The generic lambda compiles only while every anchor kind has a group member.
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
    using Anchor = session::SessionAnchor;
    // With no catch-all lambda, a new anchor kind fails to compile until it is given a name here.
    body["anchor"] = std::visit(text::overloaded{
                                    [](const Anchor::Item&) { return "item"; },
                                    [](const Anchor::NewTask&) { return "new_task"; },
                                    [](const Anchor::Discuss&) { return "discuss"; },
                                    [](const Anchor::Persona&) { return "persona"; },
                                    [](const Anchor::Agent&) { return "agent"; },
                                },
                                subject.anchor.kind);
    body["workflow"] = subject.workflow.value_or("");
    body["engine"] = subject.engine;
    body["model"] = subject.model.value_or("");
    // The anchor's own member, after the fields above.
    std::visit(text::overloaded{
                   [&](const Anchor::Item& item) { body["item"] = item.id; },
                   [](const Anchor::NewTask&) {},
                   [](const Anchor::Discuss&) {},
                   [&](const Anchor::Persona& persona) { body["persona"] = persona.persona; },
                   [&](const Anchor::Agent& agent) { body["agent"] = agent.agent; },
               },
               subject.anchor.kind);
    // The key is left out when there is no invocation, unlike workflow and model, which are sent
    // as empty text.
    if (subject.invocation) body["invocation"] = *subject.invocation;
    return body;
}

// A persona anchor counts only for "my-agent". Missing keys read as empty text, so a body without
// an anchor is not agent-owned.
bool agent_owned(const Json& body) {
    const auto anchor = body.value("anchor", std::string{});
    return anchor == "agent" || (anchor == "persona" && body.value("persona", std::string{}) == "my-agent");
}

// Both the API base and the user must match; a context without a user id never does.
bool same_sign_in(const auth::AuthContext& context, const session::AgentProvenance& provenance) {
    return provenance.origin == context.api_base && context.user_id && *context.user_id == provenance.owner;
}

// Success has two forms: an empty optional means the body is not agent-owned and needs no epoch,
// while a number is the epoch from matching provenance. Callers must not take the empty one for a
// failure.
std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
    const auth::AuthContext& context, const Json& body, const std::optional<session::AgentProvenance>& provenance) {
    if (!agent_owned(body)) return std::optional<std::uint64_t>{};
    if (!provenance) return std::unexpected(std::string{"agent provenance is missing; start a fresh session"});
    if (!same_sign_in(context, *provenance)) return std::unexpected(std::string{"agent sign-in changed"});
    return std::optional<std::uint64_t>{provenance->ownership_epoch};
}

// grant_body does not set these keys, so a body carries them only after this call. Repeating it
// changes nothing.
void stamp_host_versions(Json& body) {
    body["agent_type_follow_version"] = 1;
    body["my_agent_privacy_version"] = 1;
}

}  // namespace corvane::agents::broker
