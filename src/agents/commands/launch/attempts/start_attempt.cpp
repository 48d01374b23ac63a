/*
 * Turns a start request and its seed into a prepared attempt, or into a typed failure that says
 * why the start may not go on. prepare_attempt checks the reservation, enters the engine on the
 * permit and reads the login shell's environment. A request anchored to an agent then goes through
 * prepare_agent_attempt, which looks the agent up, checks its row, chooses the account inside the
 * auth context and resolves the model. Other anchors leave launch empty and get a selection just
 * when the seed holds a lane proof. One Refuser is shared by both functions, so a note and its
 * failure kind come from the same reason.
 */
#include "agents/commands/launch/attempts/start_attempt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/engines/accounts.h"
#include "agents/engines/state.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "auth/state.h"
#include "rt/runtime.h"
#include "framework/app.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::Selection;
using model_selection::StartFailure;
using supervisor::Reason;

using Prepared = std::expected<PreparedAttempt, StartFailure>;

// Notes a refusal for a loud agent start and types it by its reason.
class Refuser {
public:
    // Copies the engine and account out of the request, because prepare_attempt moves the request
    // away while this object stays in use. A request without a profile is noted under "default".
    Refuser(const StartRequest& request, const StartSeed& seed, supervisor::RefusalNotes* notes)
        : engine_{request.engine}, account_{request.profile.value_or("default")}, notes_{notes} {
        const auto* agent = std::get_if<session::SessionAnchor::Agent>(&request.anchor.kind);
        // For a quiet seed or an anchor that is no agent, agent_ stays empty. That turns note()
        // into a no-op, while the typed failure is still returned.
        if (agent != nullptr && !seed.quiet()) agent_ = agent->agent;
    }

    [[nodiscard]] StartFailure operator()(Reason reason, std::string text) const {
        // The kind depends on the reason alone: candidate or plain. A transient failure cannot
        // come from here, so code that wants one builds StartFailure itself, as the unreachable
        // lookup does.
        note(reason);
        return {supervisor::is_candidate(reason) ? FailureKind::candidate : FailureKind::plain, std::move(text)};
    }
    void note(Reason reason) const {
        if (agent_ && notes_ != nullptr) notes_->note_refusal(*agent_, reason, std::pair{engine_, account_});
    }
    [[nodiscard]] RefusalContext context() const { return {notes_, agent_, engine_, account_}; }

private:
    std::string engine_;
    std::string account_;
    // Borrowed and possibly null. The pointee must outlive each copy of this object, and one copy
    // is carried across suspensions.
    supervisor::RefusalNotes* notes_;
    std::optional<std::uint64_t> agent_;
};

// A permit without a key gives nullopt, which check_reservation then judges against the request's
// anchor.
std::optional<ReservationKey> reservation_of(const launch::Permit& permit) {
    if (!permit.key()) return std::nullopt;
    return ReservationKey{permit.key()->first, permit.key()->second};
}

// What the owned-launch choice steps give under the sign-in fence.
struct Choice {
    // The binding returned by check_launch_choice, which is the stored one and not the one built
    // from the request.
    profiles::AgentBinding binding;
    profiles::BindingKey folder_key;
    // Parent key and worker index, set just when the registry holds a worker link for the agent's
    // key.
    std::optional<std::pair<profiles::BindingKey, std::uint32_t>> worker;
    std::optional<engines::Provider> provider;
    options::ModelCatalog catalog;
};

// The order counts here: launch authority is captured for a binding that already passed the choice
// check, and the supervisor's gate is asked after that. Each error comes back as plain text, which
// the caller turns into a binding refusal.
std::expected<Choice, std::string> owned_launch_choice(profiles::ProfilesState& accounts,
                                                       const options::OptionsState& option_state,
                                                       StartServices& services, const LaunchLookup& lookup,
                                                       const StartRequest& request, const StartSeed& seed,
                                                       engines::EngineId engine, const shellenv::ShellEnv& env) {
    auto chosen = accounts.profiles.with([&](const profiles::Profiles& registry) -> std::expected<Choice, std::string> {
        // A fresh start was prepared under nothing but the agent's key: the
        // binding on this computer must still choose the requested account.
        profiles::AgentBinding asked;
        asked.set_key(lookup.agent.key);
        asked.engine = request.engine;
        // A stored binding replaces the asked one whole, its engine included. The request's engine
        // is still passed on its own below, so a stored engine that differs from it is refused
        // there.
        if (auto stored = registry.effective_binding(asked.key())) asked = std::move(*stored);
        auto binding = check_launch_choice(registry, asked, request.engine, request.profile, seed.backup);
        if (!binding) return std::unexpected(std::move(binding.error()));
        Choice choice;
        choice.binding = std::move(*binding);
        choice.folder_key = registry.folder_owner(asked.key());
        // The link points into the registry, so its two values are copied out before the callback
        // ends.
        if (const auto* link = registry.worker_link_of(asked.key())) choice.worker = {link->parent, link->worker_index};
        return choice;
    });
    if (!chosen) return chosen;
    // Needs seed.launch_authority to be set, since it is dereferenced without a test.
    if (auto captured = capture_launch_authority(*seed.launch_authority, lookup.auth, chosen->binding); !captured)
        return std::unexpected(std::move(captured.error()));
    // Without a supervisor there is no gate to ask, so the start is refused instead of let
    // through.
    if (services.supervisor == nullptr) return std::unexpected(std::string{supervisor::not_ready_text});
    if (auto allowed = services.supervisor->check_start(lookup.agent.key.agent, request.automatic); !allowed)
        return std::unexpected(std::move(allowed.error()));
    auto account = resolve_profile(accounts, engine, request.profile);
    if (!account) return std::unexpected(std::move(account.error()));
    // The provider lookup gets the isolated part of the account when there is one, and a null
    // pointer otherwise.
    chosen->provider =
        engines::account_provider(engines::spec(engine), env, account->isolated ? &*account->isolated : nullptr);
    const std::string profile = request.profile.value_or("default");
    chosen->catalog = option_state.catalogs.with(
        [&](const options::Catalogs& catalogs) { return catalogs.catalog_for(request.engine, profile); });
    return chosen;
}

// With engine "e1", settings of {"type_mapping": {"e1": {"workload": "x"}}} give true. A missing
// level, a level that is no object or a null workload gives false, so settings of another shape do
// not throw.
bool workload_mapped(const nlohmann::ordered_json& settings, const std::string& engine) {
    if (!settings.is_object()) return false;
    const auto mapping = settings.find("type_mapping");
    if (mapping == settings.end() || !mapping->is_object()) return false;
    const auto entry = mapping->find(engine);
    if (entry == mapping->end() || !entry->is_object()) return false;
    const auto workload = entry->find("workload");
    return workload != entry->end() && !workload->is_null();
}

// An exact selection names the model and effort; a continued conversation
// resumes only when it is known to have run with those.
void settle_exact_selection(StartRequest& request, StartSeed& seed, const Selection& selection,
                            const nlohmann::ordered_json& settings) {
    // For a selection whose source is not strict, the request and the seed stay as they were.
    if (!Selection::strict(selection.source)) return;
    if (seed.continue_from) {
        auto& from = *seed.continue_from;
        // Fresh until shown otherwise: without a confirmed selection and a model in the request,
        // nothing tells what the conversation ran with. With both, a request of model "a" and
        // effort "high" against a selection of "a" and "low" is still fresh, because the efforts
        // differ.
        bool fresh = true;
        if (seed.selection_confirmed && request.model) {
            fresh = request.model != selection.requested_model || request.effort != selection.requested_effort;
            // Built before the reset below, while the continuation still has its session id and
            // the request still has the earlier model and effort.
            if (fresh && from.acp_session_id && selection.source == "mapping" && !seed.backup &&
                workload_mapped(settings, request.engine))
                seed.held_continuation = HeldContinuation{from, request.model, request.effort};
        }
        if (fresh) {
            from.acp_session_id.reset();
            from.detail = std::string{fresh_conversation_note};
        }
    }
    // Overwritten last, since the comparison above needs the values the request came with.
    request.model = selection.requested_model;
    request.effort = selection.requested_effort;
}

// The attempt, refuser and environment are taken by value and so live in the coroutine's frame
// across each suspension. The request and seed references below point into that frame.
boost::asio::awaitable<Prepared> prepare_agent_attempt(framework::App& app, PreparedAttempt attempt, Refuser refuse,
                                                        shellenv::ShellEnv env) {
    auto& accounts = app.state<profiles::ProfilesState>();
    const auto& option_state = app.state<options::OptionsState>();
    auto& services = start_services(app);
    auto& request = attempt.request;
    auto& seed = attempt.seed;
    const auto anchor = std::get<session::SessionAnchor::Agent>(request.anchor.kind);

    auto lookup = co_await lookup_agent_launch(app, anchor.group, anchor.agent);
    if (!lookup) {
        auto& refusal = lookup.error();
        // An unreachable platform says nothing about the agent, so this failure is transient and
        // leaves no refusal note.
        if (refusal.code == SettingsRefusal::Code::unreachable)
            co_return std::unexpected(StartFailure{FailureKind::transient, std::move(refusal.message)});
        co_return std::unexpected(refuse(Reason::unknown, std::move(refusal.message)));
    }
    const OwnedAgent& row = lookup->agent;
    const auto& context = lookup->auth;
    // The row must name the same group, agent and server as the request and its sign-in. The owner
    // is compared just when the context has a user id.
    if (row.key.group != anchor.group || row.key.agent != anchor.agent || row.key.origin != context.api_base ||
        (context.user_id && row.key.owner != *context.user_id))
        co_return std::unexpected(refuse(Reason::binding, "Agent ownership changed. Reload Agents."));
    if (row.sleeping) co_return std::unexpected(refuse(Reason::stopped, std::string{sleeping_text}));
    // The request carries the ownership epoch it was made under. If it says 3 and the looked-up
    // row says 4, the start is refused.
    if (row.setup_required || row.key.ownership_epoch != request.ownership_epoch)
        co_return std::unexpected(refuse(Reason::binding, std::string{setup_unfinished_text}));
    // Goes through the context form because this refusal is typed by its failed step, which maps
    // to the permission_mode reason.
    if (app.state<login::Logins>().headless() && row.permission_preference != permission_preference::PermissionPreference::full) {
        auto refused = after_headless_permission(refuse.context(), std::string{headless_permission_text}, {});
        co_return std::unexpected(std::move(refused.error()));
    }
    if (seed.continue_from) {
        if (auto owner = check_agent_continuation(seed.agent_provenance, row); !owner)
            co_return std::unexpected(refuse(Reason::binding, std::move(owner.error())));
    }

    // The lambda borrows locals of this frame, which stay alive because the frame is suspended
    // until the awaited call ends.
    auto choice = co_await app.state<auth::AuthState>().with_context_async(
        app.state<rt::Runtime>(), context,
        [&] { return owned_launch_choice(accounts, option_state, services, *lookup, request, seed, attempt.engine, env); });
    if (!choice) co_return std::unexpected(refuse(Reason::binding, std::move(choice.error())));

    auto selection = model_selection::resolve({.launch_settings = lookup->settings,
                                               .engine = request.engine,
                                               .backup = seed.backup ? &*seed.backup : nullptr,
                                               .model = request.model,
                                               .effort = request.effort,
                                               .provider = choice->provider ? &*choice->provider : nullptr});
    if (!selection) co_return std::unexpected(refuse(Reason::binding, std::move(selection.error())));
    // Done before the selection is settled, so the comparison with the continued conversation sees
    // the model this attempt will use.
    Selection chosen = selection->prefer_available_opus(choice->catalog.config_options);
    settle_exact_selection(request, seed, chosen, lookup->settings);

    attempt.selection = std::move(chosen);
    // Takes lookup and choice apart. The references row and context point into lookup, so nothing
    // after this may read them.
    attempt.launch = AgentLaunch{.auth = std::move(lookup->auth),
                                 .agent = std::move(lookup->agent),
                                 .binding = std::move(choice->binding),
                                 .folder_key = std::move(choice->folder_key),
                                 .worker = std::move(choice->worker),
                                 .settings = std::move(lookup->settings)};
    co_return attempt;
}

}  // namespace

boost::asio::awaitable<Prepared> prepare_attempt(framework::App& app, StartRequest request, StartSeed seed,
                                                 launch::Permit& permit) {
    // Must come before the request and seed are moved into the attempt, because the constructor
    // reads both.
    const Refuser refuse{request, seed, start_services(app).notes};
    const auto reservation = reservation_of(permit);
    // A reservation that does not match is returned as it comes, without a refusal note.
    if (auto matches = check_reservation(request.anchor, reservation); !matches)
        co_return std::unexpected(std::move(matches.error()));
    const auto engine = engines::parse_engine(request.engine);
    if (!engine) co_return std::unexpected(refuse(Reason::binding, fmt::format("unknown engine {}", request.engine)));
    // A true answer means the engine could not be entered. This comes before the wait for the
    // login shell, and the permit keeps the engine entered through the later steps.
    if (permit.enter_engine(request.engine, app.state<engines::EnginesState>(), *engine))
        co_return std::unexpected(refuse(
            Reason::updating, fmt::format("{} is updating — try again in a moment", engines::spec(*engine).label)));
    const shellenv::ShellEnv env = co_await app.state<shellenv::LoginShell>().shellenv();

    PreparedAttempt attempt{.request = std::move(request),
                            .seed = std::move(seed),
                            .launch = std::nullopt,
                            .selection = std::nullopt,
                            .reservation = reservation,
                            .engine = *engine};
    if (attempt.request.anchor.is_agent()) co_return co_await prepare_agent_attempt(app, std::move(attempt), refuse, env);
    // A lane start is pinned to the model and effort in its request. Another start without an
    // agent leaves the selection empty for the next stage.
    if (attempt.seed.lane_proof)
        attempt.selection = Selection::fixed("pin", attempt.request.model, attempt.request.effort);
    co_return attempt;
}

}  // namespace corvane::agents::commands
