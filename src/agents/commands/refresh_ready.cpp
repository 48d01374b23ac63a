/*
 * Checks that a successor session still matches its agent, sign-in and account binding, returning
 * a message for the first check that fails. It reads one summary at the start and compares the
 * supervisor's rows, the auth context and the profile registry with it, changing none of them.
 */
#include "agents/commands/refresh_ready.h"

#include <algorithm>

#include "agents/engines/descriptors.h"
#include "agents/mod/state.h"
#include "agents/profiles.h"
#include "agents/session/object.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"

namespace corvane::agents::commands {

std::expected<void, std::string> validate_refresh_ready(framework::App& app,
                                                        const std::shared_ptr<session::Session>& successor) {
    const auto refuse = [](std::string_view text) { return std::unexpected(std::string{text}); };
    const auto summary = successor->summary();
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (agent == nullptr) return refuse(ready_not_agent);
    // If no guard is obtained, the sleeping test is skipped and the later checks decide. The
    // guard's scope ends before those checks, so the supervisor is not held during them.
    if (auto guard = supervisor::lock(app)) {
        const bool sleeping = std::ranges::any_of(
            (*guard)->rows, [&](const supervisor::PolicyRow& row) { return row.agent == agent->agent && row.sleeping; });
        if (sleeping) return refuse(ready_setup_changed);
    }
    if (!engines::parse_engine(summary.engine)) return refuse(ready_unknown_engine);
    // Fetched to confirm that a sign-in context exists; the binding key below comes from the
    // session's own provenance instead.
    const auto context = app.state<auth::AuthState>().context();
    if (!context) return refuse(auth::to_message(context.error()));
    if (!successor->refresh_identity_valid()) return refuse(ready_identity_changed);
    if (!summary.agent_provenance) return refuse(ready_no_binding);
    const profiles::BindingKey key{.ownership_epoch = summary.agent_provenance->ownership_epoch,
                                   .origin = summary.agent_provenance->origin,
                                   .owner = summary.agent_provenance->owner,
                                   .group = agent->group,
                                   .agent = agent->agent};
    const auto binding = app.state<AgentsState>().profiles.with(
        [&](const profiles::Profiles& registry) { return registry.effective_binding(key); });
    if (!binding) return refuse(ready_no_binding);
    // Engine and profile must match as a pair, in the binding or in a single fallback. With a
    // binding of claude/"work" and a fallback of codex/"home", a successor on codex/"home" passes,
    // but claude/"home" is refused.
    if (binding->engine != summary.engine || binding->profile != summary.profile) {
        const bool backup = std::ranges::any_of(binding->fallbacks, [&](const profiles::FallbackAccount& fallback) {
            return fallback.engine == summary.engine && fallback.profile == summary.profile;
        });
        if (!backup) return refuse(ready_choice_changed);
    }
    return {};
}

}  // namespace corvane::agents::commands
