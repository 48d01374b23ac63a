/*
 * Derives again, from current settings, the launch decision behind a successor that is already
 * prepared, and compares it with what that successor runs with. A snapshot of the session names
 * the agent, engine, profile and folders; the agent's launch settings, the engine's readiness, the
 * account registry and the model catalogue are then read afresh and held against it. Later steps
 * build on earlier ones: the readiness row serves the account checks and the final admission
 * question, and a fallback account found in the registry feeds the model selection. The first
 * mismatch ends the check with its text.
 */
#include "agents/queue/context_refresh/ready/commands/refresh_ready.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/prepared/prepared_start.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/identity/identity.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/capacity/state.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using Ready = std::expected<void, std::string>;
using permission_preference::PermissionPreference;

Ready refuse(std::string_view text) { return std::unexpected(std::string{text}); }

// The keys a prepared successor is started with.
bool same_selection(const std::optional<nlohmann::ordered_json>& prepared, const nlohmann::ordered_json& now) {
    // The three keys are compared for presence first, then for value. A key that is missing or
    // null in the current selection counts as absent, so an absent requested_effort on the
    // prepared side equals a null one now, but differs from any set value.
    for (const auto* key : {"requested_model", "requested_effort", "model_type"}) {
        const auto* was = session::selection_member(prepared, key);
        const auto found = now.find(key);
        const auto* is = found == now.end() || found->is_null() ? nullptr : &*found;
        // The first test settles the cases where one side is absent, so when the values are
        // compared both pointers are set.
        if ((was == nullptr) != (is == nullptr) || (was != nullptr && *was != *is)) return false;
    }
    return true;
}

// Asks the supervisor on this computer, next to the sleeping flag in the agent's launch row. The
// two come from different places, so the caller tests both.
bool sleeping_here(framework::App& app, std::uint64_t agent) {
    auto guard = supervisor::lock(app);
    if (!guard) return false;
    return std::ranges::any_of((*guard)->rows,
                               [&](const supervisor::PolicyRow& row) { return row.agent == agent && row.sleeping; });
}

// A session with no applied permission counts as "ask", the same default the caller gives an agent
// without a preference. Two unset values therefore match.
PermissionPreference runs_with(const session::Session& successor) {
    return successor.inner.with([](const session::Inner& in) {
        return in.applied_permission ? in.applied_permission->preference : PermissionPreference::ask;
    });
}

}  // namespace

boost::asio::awaitable<Ready> validate_refresh_ready(framework::App& app, std::shared_ptr<session::Session> successor) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& capacity_state = app.state<capacity::CapacityState>();
    auto& accounts = app.state<profiles::ProfilesState>();
    // One snapshot serves the whole check, so the steps agree on engine, profile and folders
    // across the awaits. It stays in the coroutine's frame, which keeps the agent pointer below
    // valid.
    const auto summary = successor->summary();
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (agent == nullptr) co_return refuse(ready_not_agent);

    auto lookup = co_await lookup_agent_launch(app, agent->group, agent->agent);
    if (!lookup) co_return std::unexpected(std::move(lookup.error().message));
    const OwnedAgent& row = lookup->agent;
    // Confirms that the agent row still belongs to the owner the session was started for, before
    // anything else in the row is relied on.
    if (auto owner = check_agent_continuation(summary.agent_provenance, row); !owner)
        co_return std::unexpected(std::move(owner.error()));
    if (row.sleeping || row.setup_required || sleeping_here(app, agent->agent)) co_return refuse(ready_setup_changed);

    const auto engine = engines::parse_engine(summary.engine);
    if (!engine) co_return refuse(ready_unknown_engine);
    // The awaited refresh replaces whatever readiness was known at preparation, because an account
    // may have been signed out since then. The checks that follow read this one row.
    auto fresh = co_await fresh_start_row(app, gate::Pass::account(*engine, summary.profile, true), *engine);
    if (!fresh) co_return refuse(ready_no_readiness);
    const auto* readiness = &*fresh;
    if (auto signed_in = check_signed_in(*readiness, summary.profile); !signed_in)
        co_return std::unexpected(std::move(signed_in.error()));
    // The sense is reversed here: identity::require returns a text when the identity is not proven
    // and nothing when it is.
    if (auto unproven = identity::require(*readiness, summary.profile)) co_return std::unexpected(std::move(*unproven));
    if (auto ready = check_agent_readiness(*readiness, summary.profile); !ready)
        co_return std::unexpected(std::move(ready.error()));
    // Asks the session itself rather than the snapshot, since the identity can change after the
    // snapshot was taken.
    if (!successor->refresh_identity_valid()) co_return refuse(ready_identity_changed);
    if (row.permission_preference.value_or(PermissionPreference::ask) != runs_with(*successor))
        co_return refuse(ready_permission_changed);

    // The key below dereferences the provenance, so an absent one has to be refused first.
    if (!summary.agent_provenance) co_return refuse(ready_no_binding);
    const profiles::BindingKey key{.ownership_epoch = summary.agent_provenance->ownership_epoch,
                                   .origin = summary.agent_provenance->origin,
                                   .owner = summary.agent_provenance->owner,
                                   .group = agent->group,
                                   .agent = agent->agent};
    // Folder rules apply to agents that work in a repository. The folder owner and the repository
    // lists are fetched in two separate steps, so the two registries are not locked together, and
    // the check itself runs on the results with neither lock held.
    if (row.repository_workdir) {
        const auto owner =
            accounts.profiles.with([&](const profiles::Profiles& registry) { return registry.folder_owner(key); });
        const auto lists =
            app.state<repos::ReposState>().repos.with([](const repos::Repos& repos) { return folder_lists(repos); });
        std::vector<std::filesystem::path> extra(summary.additional_dirs.begin(), summary.additional_dirs.end());
        if (auto folders = check_agent_start_folders(lists, owner, summary.cwd, extra); !folders)
            co_return std::unexpected(std::move(folders.error()));
    }

    // The account the successor runs on: the binding's own or one of its
    // fallbacks.
    std::optional<profiles::FallbackAccount> backup;
    // The binding, the fallback and the launch choice are judged under one lock, so the registry
    // cannot change between them.
    auto chosen = accounts.profiles.with([&](const profiles::Profiles& registry) -> Ready {
        const auto binding = registry.effective_binding(key);
        if (!binding) return refuse(ready_no_binding);
        // A successor on the binding's own engine and profile needs no fallback. Otherwise both
        // must match one fallback entry: the right engine with another profile is refused as a
        // changed choice.
        if (binding->engine != summary.engine || binding->profile != summary.profile) {
            const auto found = std::ranges::find_if(binding->fallbacks, [&](const profiles::FallbackAccount& fallback) {
                return fallback.engine == summary.engine && fallback.profile == summary.profile;
            });
            if (found == binding->fallbacks.end()) return refuse(ready_choice_changed);
            // Copied out because the binding ends with this callback, while the model selection
            // below still needs the fallback.
            backup = *found;
        }
        auto now = check_launch_choice(registry, *binding, summary.engine, summary.profile, backup);
        if (!now) return std::unexpected(std::move(now.error()));
        return {};
    });
    if (!chosen) co_return chosen;

    // The next steps read the prepared model and effort out of this selection, so it has to exist.
    if (!summary.runtime_selection) co_return refuse(ready_no_selection);
    const shellenv::ShellEnv env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto account = resolve_profile(accounts, *engine, summary.profile);
    if (!account) co_return std::unexpected(std::move(account.error()));
    // The provider can depend on the login shell's environment and on an isolated account, so both
    // are resolved before it.
    const auto provider =
        engines::account_provider(engines::spec(*engine), env, account->isolated ? &*account->isolated : nullptr);
    // The prepared model and effort go in as the request, together with the agent's current
    // settings. If those settings now lead elsewhere, either the resolution fails or its result
    // differs from the prepared selection, and both are refused with the same text.
    auto selection = model_selection::resolve({.launch_settings = lookup->settings,
                                               .engine = summary.engine,
                                               .backup = backup ? &*backup : nullptr,
                                               .model = session::selection_text(summary.runtime_selection, "requested_model"),
                                               .effort = session::selection_text(summary.runtime_selection, "requested_effort"),
                                               .provider = provider ? &*provider : nullptr});
    if (!selection) co_return refuse(ready_selection_changed);
    const auto catalog = app.state<options::OptionsState>().catalogs.with(
        [&](const options::Catalogs& catalogs) { return catalogs.catalog_for(summary.engine, summary.profile); });
    // The catalogue preference is applied before the comparison, because the available models can
    // change the final choice.
    const auto resolved = selection->prefer_available_opus(catalog.config_options);
    if (!same_selection(summary.runtime_selection, model_selection::to_json(resolved)))
        co_return refuse(ready_selection_changed);

    // Admission is an optional hook; when it is not set, the check ends without a capacity
    // question. It comes last because it needs the resolved model and the readiness row.
    const auto& ask = start_services(app).neighbours.admission;
    if (ask) {
        const auto* profile_row = readiness->profile(summary.profile);
        const auto limits = limits_of(capacity_state, *engine, summary.profile);
        // The time is wall-clock seconds since the epoch, from the refresh state's clock. Billing
        // stays empty when the readiness holds no row for the profile, instead of being given a
        // default.
        const PreparedNeighbours::AdmissionAsk question{
            .limits = limits,
            .model = resolved.requested_model,
            .now = std::chrono::duration_cast<std::chrono::seconds>(refresh.clock().wall_now().time_since_epoch())
                       .count(),
            .billing = profile_row != nullptr ? std::optional{profile_row->billing} : std::nullopt,
            .allow_paid_usage = row.allow_paid_usage,
            .account = profile_row,
        };
        // As with the identity check, a returned value means refusal, and its detail becomes the
        // text.
        if (auto block = ask(question)) co_return std::unexpected(std::move(block->detail));
    }
    co_return Ready{};
}

}  // namespace corvane::agents::commands
