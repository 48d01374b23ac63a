// The page's report of a start it could not make for a reason the person
// must resolve: recorded with the supervisor, with the account roster a
// signed-out account offers.

#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/engines/state.h"
#include "agents/commands/launch/owned/start_accounts.h"
#include <boost/asio/awaitable.hpp>
#include "agents/supervisor/ops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;

namespace {

// The words a page may report, exactly.
std::optional<supervisor::Reason> page_reason(std::string_view word) {
    using supervisor::Reason;
    // The match is exact, including case: "Signed_out" gives no reason and the report is refused.
    // "unknown" is a word of its own here, and is not what an unrecognised word turns into.
    if (word == "signed_out") return Reason::signed_out;
    if (word == "folder") return Reason::folder;
    if (word == "adapter") return Reason::adapter;
    if (word == "binding") return Reason::binding;
    if (word == "unknown") return Reason::unknown;
    return std::nullopt;
}

}  // namespace

// Created on first use. A value managed earlier is found first and kept, which is how a test's
// double stays in place.
SessionNeighbours& session_neighbours(framework::App& app) {
    if (auto* found = app.try_state<SessionNeighbours>()) return *found;
    app.manage<SessionNeighbours>(SessionNeighbours{
        .note_page_refusal =
            [](framework::App& app, const PageRefusal& refusal) {
                // Translates the page's entries into the supervisor's type, where the account is
                // called profile. No roster stays no roster, which is distinct from an empty one.
                std::optional<std::vector<supervisor::RosterEntry>> roster;
                if (refusal.roster) {
                    roster.emplace();
                    for (const auto& entry : *refusal.roster)
                        roster->push_back(supervisor::RosterEntry{
                            .engine = entry.engine, .profile = entry.account, .signed_in = entry.signed_in});
                }
                return supervisor::note_page_refusal(app, refusal.group, refusal.agent, refusal.ownership_epoch,
                                                     refusal.reason, std::move(roster));
            },
    });
    return app.state<SessionNeighbours>();
}

std::optional<std::vector<RosterEntry>> page_refusal_roster(framework::App& app, std::uint64_t group,
                                                           std::uint64_t agent, std::uint64_t ownership_epoch) {
    auto& auth = app.state<auth::AuthState>();
    auto context = auth.context();
    // Both the sign-in and its user are needed, as the binding's key below dereferences the user
    // id.
    if (!context || !context->user_id) return std::nullopt;
    auto& profiles_state = app.state<profiles::ProfilesState>();
    // The epoch the page sent is part of the key, along with the server and the owner from the
    // current sign-in, so the lookup asks for the binding of exactly that ownership.
    const profiles::BindingKey key{.ownership_epoch = ownership_epoch,
                                   .origin = context->api_base,
                                   .owner = *context->user_id,
                                   .group = group,
                                   .agent = agent};
    std::optional<profiles::AgentBinding> binding;
    // The registry is read inside the fence, so the binding is taken while the sign-in captured
    // above still holds. The lambda itself reports no error: a missing binding shows as an empty
    // optional, a changed sign-in as a failed result.
    auto held = auth.with_context(*context, [&]() -> std::expected<void, std::string> {
        binding = profiles_state.profiles.with([&](const profiles::Profiles& registry) { return registry.effective_binding(key); });
        return {};
    });
    // The fence's refusal is not the page's business: the refusal is
    // recorded without a roster.
    if (!held || !binding) return std::nullopt;
    // A copy, so the payer rule and the sign-in words are worked out from the same state of the
    // engines.
    const auto rows = app.state<engines::EnginesState>().engines.copy();
    const auto backups =
        one_payer(rows, binding->engine, binding->profile, later_fallbacks(*binding, binding->engine, binding->profile));
    std::vector<RosterEntry> roster;
    // The binding's own account leads, followed by the backups in the order one_payer gave them:
    // two backups make a roster of three. An account without backups still gives a roster of one.
    roster.push_back({binding->engine, binding->profile, supervisor::signed_in_state(rows, binding->engine, binding->profile)});
    for (const auto& backup : backups)
        roster.push_back({backup.engine, backup.profile, supervisor::signed_in_state(rows, backup.engine, backup.profile)});
    return roster;
}

// The word is checked before anything else, so an unlisted one reaches neither the blocking pool
// nor the supervisor.
asio::awaitable<std::expected<void, std::string>> agent_start_refused(framework::App& app, std::uint64_t group,
                                                                     std::uint64_t agent,
                                                                     std::uint64_t ownership_epoch,
                                                                     std::string reason) {
    const auto mapped = page_reason(reason);
    if (!mapped) co_return std::unexpected(std::string{not_a_page_refusal});
    auto& neighbours = session_neighbours(app);
    PageRefusal refusal{.group = group, .agent = agent, .ownership_epoch = ownership_epoch, .reason = *mapped};
    const bool noted = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &neighbours, &refusal] {
        // Just a signed-out account gets a roster, as choosing another account is no answer to a
        // missing folder or adapter. If no roster can be built the refusal is still noted, without
        // one.
        if (refusal.reason == supervisor::Reason::signed_out)
            refusal.roster = page_refusal_roster(app, refusal.group, refusal.agent, refusal.ownership_epoch);
        return neighbours.note_page_refusal(app, refusal);
    });
    // False from the supervisor's note becomes the sentence that the agent is not current here,
    // while success has no value to return.
    if (!noted) co_return std::unexpected(std::string{agent_not_current});
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::commands
