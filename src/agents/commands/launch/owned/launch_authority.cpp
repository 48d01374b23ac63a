#include "agents/commands/launch/owned/launch_authority.h"

#include <nlohmann/json.hpp>

#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"
#include "agents/runtime/state/values.h"

namespace corvane::agents::commands {

namespace {

constexpr std::string_view authority_sign_in_changed = "sign-in changed — reload Agents and try again";
constexpr std::string_view foreign_conversation_text =
    "this agent conversation belongs to a different sign-in or has unknown origin — start afresh in Agents";

usage::AvailabilityBlock turn_block(usage::AdmissionReason reason, std::string detail) {
    return usage::AvailabilityBlock{.reason = reason, .detail = std::move(detail)};
}

}  // namespace

bool same_sign_in(const auth::AuthContext& a, const auth::AuthContext& b) {
    return a.api_base == b.api_base && a.token == b.token && a.user_id == b.user_id && a.generation == b.generation;
}

std::optional<std::uint64_t> home_machine_of(const nlohmann::ordered_json& settings) {
    const nlohmann::ordered_json::json_pointer home{"/home/id"};
    if (!settings.is_object() || !settings.contains(home)) return std::nullopt;
    return unsigned_of(settings.at(home));
}

std::expected<void, std::string> verify_headless_control(const auth::AuthContext& captured_auth,
                                                         const OwnedAgent& captured_agent,
                                                         const auth::AuthContext& fresh_auth,
                                                         const OwnedAgent& fresh_agent,
                                                         std::optional<std::uint64_t> machine,
                                                         std::optional<std::uint64_t> home_machine) {
    if (fresh_agent.key != captured_agent.key || !same_sign_in(fresh_auth, captured_auth))
        return std::unexpected("Agent ownership or sign-in changed. Reopen the menu.");
    if (!machine) return std::unexpected("Headless is still connecting. Try again shortly.");
    if (home_machine != machine) return std::unexpected("This agent has moved to another computer. Reopen the menu.");
    return {};
}

std::expected<void, std::string> capture_launch_authority(LaunchAuthoritySlot& slot,
                                                          const auth::AuthContext& context,
                                                          const profiles::AgentBinding& binding) {
    return slot.with([&](std::optional<LaunchAuthority>& held) -> std::expected<void, std::string> {
        if (!held) {
            held = LaunchAuthority{.context = context, .binding = binding};
            return {};
        }
        if (!same_sign_in(context, held->context)) return std::unexpected(std::string{authority_sign_in_changed});
        if (binding != held->binding)
            return std::unexpected("this agent’s account choice changed — reconcile it in Agents and start afresh");
        return {};
    });
}

std::expected<LaunchAuthority, std::string> handoff_launch_authority(
    const profiles::AgentBinding& binding, const std::expected<auth::AuthContext, std::string>& sign_in) {
    if (!sign_in) return std::unexpected(sign_in.error());
    if (sign_in->api_base != binding.origin || (sign_in->user_id && *sign_in->user_id != binding.owner))
        return std::unexpected(std::string{authority_sign_in_changed});
    return LaunchAuthority{.context = *sign_in, .binding = binding};
}

std::expected<void, std::string> check_agent_continuation(const std::optional<session::AgentProvenance>& provenance,
                                                          const OwnedAgent& agent) {
    if (!provenance || provenance->ownership_epoch != agent.key.ownership_epoch ||
        provenance->owner != agent.key.owner || provenance->origin != agent.key.origin)
        return std::unexpected(std::string{foreign_conversation_text});
    return {};
}

std::expected<bool, usage::AvailabilityBlock> check_turn_owner(
    const OwnedAgentsRead& read, std::uint64_t agent, const std::optional<session::AgentProvenance>& provenance) {
    using usage::AdmissionReason;
    if (!read) {
        const auto reason = read.error().code == SettingsRefusal::Code::unreachable ? AdmissionReason::unreachable
                                                                                    : AdmissionReason::lookup_failed;
        return std::unexpected(turn_block(reason, read.error().message));
    }
    const auto& [context, rows] = *read;
    const auto row = std::ranges::find(rows, agent, [](const OwnedAgent& r) { return r.key.agent; });
    if (row == rows.end())
        return std::unexpected(turn_block(AdmissionReason::owner_mismatch, "only this agent’s owner can admit new work"));
    if (row->sleeping)
        return std::unexpected(turn_block(AdmissionReason::sleeping,
                                          "This agent is sleeping right now. Wake it before starting new work."));
    if (row->setup_required)
        return std::unexpected(
            turn_block(AdmissionReason::setup_incomplete, "finish this agent’s setup before starting work"));
    if (provenance && context.api_base == provenance->origin && check_agent_continuation(provenance, *row))
        return row->allow_paid_usage;
    return std::unexpected(turn_block(AdmissionReason::provenance_unknown, std::string{foreign_conversation_text}));
}

bool source_visible(const auth::AuthContext& context, const std::optional<session::AgentProvenance>& provenance) {
    return provenance && provenance->origin == context.api_base && context.user_id &&
           *context.user_id == provenance->owner;
}

}  // namespace corvane::agents::commands
