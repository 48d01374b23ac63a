/*
 * Decides whether a session's next turn is blocked, and tries to get round a quota block by
 * switching models. For an agent session the owner check comes first and replaces the caller's
 * paid-usage choice; then the account's limits are refreshed and the current and deep-work models
 * are tested against them. An engine refusal passed in counts only when those tests find nothing.
 * The switch at the end is tried for Claude subscription agents alone, and the block found before
 * it stands if no candidate is taken.
 */
#include "agents/commands/launch/turn_admission/turn_admission.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/capacity/state.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/object/object.h"
#include "agents/capacity/usage/read.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Block = std::optional<AvailabilityBlock>;

constexpr std::string_view signed_out_text =
    "This AI account is signed out on this computer. Sign it in, then ask again.";

// Returns a shared pointer, so the session stays alive for the caller after the map access ends,
// even if it is removed meanwhile. Null means the id is not in the map.
std::shared_ptr<session::Session> live_session(SessionsState& state, const std::string& sid) {
    return state.sessions.with([&](const auto& sessions) -> std::shared_ptr<session::Session> {
        auto found = sessions.find(sid);
        return found != sessions.end() ? found->second : nullptr;
    });
}

// The deep-work model of the session's current selection. The summary's
// selection record leaves the policy out, so the live session is asked.
std::optional<std::string> deep_model(SessionsState& state, const std::string& sid) {
    const auto session = live_session(state, sid);
    if (!session) return std::nullopt;
    return session->inner.with([&](const session::Inner& in) -> std::optional<std::string> {
        // An override replaces the start selection as a whole: if it carries no policy, the result
        // is none, even when the start selection had one.
        const auto& selection = in.selection_override ? in.selection_override : session->start_selection;
        if (!selection || !selection->workload) return std::nullopt;
        return selection->workload->deep.model;
    });
}

// The platform's answer in the form the owner check reads: the one agent
// the settings are about.
OwnedAgentsRead as_owned_read(std::expected<LaunchLookup, SettingsRefusal> lookup) {
    // The failure is handed on as it is, so the owner check sees the platform's refusal and not an
    // empty agent list.
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    return std::pair{std::move(lookup->auth), std::vector<OwnedAgent>{std::move(lookup->agent)}};
}

}  // namespace

boost::asio::awaitable<Block> turn_admission_after_refusal(framework::App& app, session::SessionSummary summary,
                                                          Block incoming, bool allow_paid_usage,
                                                          TurnAdmissionNeighbours neighbours) {
    auto& capacity_state = app.state<capacity::CapacityState>();
    // Points into `summary`, which is a by-value parameter and therefore lives in the coroutine
    // frame. That keeps the pointer valid across every `co_await` below; a reference parameter
    // would not promise this.
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);

    if (agent != nullptr) {
        auto lookup = co_await lookup_agent_launch(app, agent->group, agent->agent, neighbours.notes.note_status);
        // The lookup is checked against the provenance the session was started with. An error ends
        // the decision at once, before any limits are read; success yields the paid-usage
        // permission from the settings.
        const auto owner = check_turn_owner(as_owned_read(std::move(lookup)), agent->agent, summary.agent_provenance);
        if (!owner) co_return owner.error();
        allow_paid_usage = *owner;
    }

    const auto engine = engines::parse_engine(summary.engine);
    if (!engine) co_return std::nullopt;

    // Has to finish before the readiness and limits are read below, so that the decision rests on
    // the refreshed values.
    co_await refresh_account_limits(app, *engine, summary.profile);

    // Copies the matching row out, so nothing refers to the shared list once the access ends. With
    // no row for this engine and profile, billing is unknown and the sign-in test is skipped.
    const auto account = app.state<engines::EnginesState>().engines.with(
        [&](const std::vector<engines::EngineReadiness>& rows) -> std::optional<engines::ProfileReadiness> {
            for (const auto& row : rows)
                if (row.id == *engine)
                    if (const auto* found = row.profile(summary.profile)) return *found;
            return std::nullopt;
        });
    const engines::Billing billing = account ? account->billing : engines::Billing::unknown;
    const auto limits = limits_of(capacity_state, *engine, summary.profile);
    const std::int64_t now = usage::now_secs(app.state<SessionsState>().clock().wall_now());

    Block current;
    // Blocks on a definite "no" alone; any other sign-in state goes on to the limit checks. This
    // block takes precedence over `incoming`.
    if (account && account->signed_in.state == engines::SignedIn::State::no) {
        current = AvailabilityBlock{.reason = AdmissionReason::signed_out, .detail = std::string{signed_out_text}};
    } else {
        // Builds the same question for any model, so both checks below share one set of limits,
        // one time and one paid-usage choice. `account` points at the local copy and is valid
        // during the call.
        const auto ask = [&](std::optional<std::string> model) -> Block {
            if (!neighbours.admission) return std::nullopt;
            const PreparedNeighbours::AdmissionAsk question{.limits = limits,
                                                            .model = std::move(model),
                                                            .now = now,
                                                            .billing = billing,
                                                            .allow_paid_usage = allow_paid_usage,
                                                            .account = account ? &*account : nullptr};
            return neighbours.admission(question);
        };
        // The first block wins: current model, then deep-work model, then the engine's own
        // refusal. If the current model is admitted but the deep one is out of quota, the turn is
        // blocked now instead of failing when it delegates. With both admitted and no `incoming`,
        // there is no block.
        current = ask(summary.model);
        if (!current)
            if (auto deep = deep_model(app.state<SessionsState>(), summary.sid)) current = ask(std::move(deep));
        if (!current) current = std::move(incoming);
    }

    // The agent and provenance tests also guard the dereferences that build the binding key below,
    // so they must stay part of this condition.
    const bool may_switch = *engine == engines::EngineId::claude && billing == engines::Billing::subscription &&
                            current && current->reason == AdmissionReason::quota && agent != nullptr &&
                            summary.agent_provenance.has_value();
    if (!may_switch) co_return current;

    const profiles::BindingKey key{.ownership_epoch = summary.agent_provenance->ownership_epoch,
                                   .origin = summary.agent_provenance->origin,
                                   .owner = summary.agent_provenance->owner,
                                   .group = agent->group,
                                   .agent = agent->agent};
    const auto binding = app.state<profiles::ProfilesState>().profiles.with(
        [&](const profiles::Profiles& registry) { return registry.effective_binding(key); });
    if (!binding || !neighbours.capacity_models) co_return current;

    // Asks with the limits as they stand at this point and offers the binding's permitted models;
    // an empty answer skips the loop and keeps the block.
    const auto models = neighbours.capacity_models(limits_of(capacity_state, *engine, summary.profile), summary.model,
                                                   binding->capacity_models, now);
    for (const auto& model : models) {
        // Looked up again for every candidate, because the session may end while a switch is
        // awaited. A missing or finished session is passed over, and the quota block is returned
        // in the end.
        const auto session = live_session(app.state<SessionsState>(), summary.sid);
        if (!session || session::is_final(session->state())) continue;
        auto switched = co_await session->switch_capacity_model(model);
        if (switched) {
            if (neighbours.notes.note_start_attempt) neighbours.notes.note_start_attempt(agent->agent, true);
            co_return std::nullopt;
        }
        // A candidate failure concerns this one model, so the next is tried: with models "a" and
        // "b", "a" may fail this way and "b" still let the turn go ahead. Any other failure stops
        // the loop, and its text replaces the quota block.
        if (switched.error().kind() == model_selection::FailureKind::candidate) continue;
        co_return AvailabilityBlock{.reason = AdmissionReason::setup_incomplete, .detail = switched.error().text()};
    }
    co_return current;
}

}  // namespace corvane::agents::commands
