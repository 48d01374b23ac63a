/*
 * Starts a replacement for an agent's session on the account that session already uses, and
 * returns it only once the platform has confirmed it. The source's provenance and anchor lead to
 * the agent's binding, which must still contain the account. The request is then rebuilt from the
 * source and started under the caller's permit. After the start the model selection is compared
 * with the prepared one, the live session is looked up, and its report has to be delivered.
 */
#include "agents/commands/launch/handoff/refresh_start.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/commands/launch/attempts/start_inner.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/state.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using Refused = std::unexpected<std::string>;

bool same_selection(const std::optional<nlohmann::ordered_json>& prepared,
                    const std::optional<nlohmann::ordered_json>& started) {
    // Two missing selections agree; one missing and one present do not.
    if (!prepared || !started) return !prepared && !started;
    // Only these three members are compared, so a difference elsewhere in the selection does not
    // refuse the replacement.
    for (const auto* key : {"requested_model", "requested_effort", "model_type"}) {
        const auto* was = session::selection_member(prepared, key);
        const auto* is = session::selection_member(started, key);
        // A member must be absent from both or equal in both. An effort of "high" against "low"
        // fails, and so does "high" against no effort at all.
        if ((was == nullptr) != (is == nullptr) || (was != nullptr && *was != *is)) return false;
    }
    return true;
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<session::Session>, std::string>> prepare_refresh(
    context_refresh::Launch launch, framework::App& app, session::SessionSummary source, launch::Permit& permit) {
    // The checks up to the start refuse before anything runs, so those refusals leave no
    // replacement behind.
    if (!source.agent_provenance) co_return Refused{std::string{refresh_no_owner}};
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&source.anchor.kind);
    if (agent == nullptr) co_return Refused{std::string{refresh_not_agent}};

    const auto& provenance = *source.agent_provenance;
    const profiles::BindingKey key{.ownership_epoch = provenance.ownership_epoch,
                                   .origin = provenance.origin,
                                   .owner = provenance.owner,
                                   .group = agent->group,
                                   .agent = agent->agent};
    const auto binding = app.state<profiles::ProfilesState>().profiles.with(
        [&](const profiles::Profiles& registry) { return registry.effective_binding(key); });
    if (!binding) co_return Refused{std::string{refresh_no_binding}};

    // The replacement runs on the account the source ran on.
    std::optional<profiles::FallbackAccount> backup;
    // backup stays empty when the source runs on the binding's own account. Otherwise it is the
    // fallback with the same engine and profile; an account that has left the binding is refused,
    // not swapped for another.
    if (binding->engine != source.engine || binding->profile != source.profile) {
        for (const auto& fallback : binding->fallbacks)
            if (fallback.engine == source.engine && fallback.profile == source.profile) {
                backup = fallback;
                break;
            }
        if (!backup) co_return Refused{std::string{refresh_account_gone}};
    }

    // Kept as the yardstick for the comparison after the start.
    const auto prepared = source.runtime_selection;
    StartRequest request;
    request.ownership_epoch = provenance.ownership_epoch;
    request.anchor = source.anchor;
    request.engine = source.engine;
    request.profile = source.profile;
    request.cwd = source.cwd;
    request.additional_dirs.assign(source.additional_dirs.begin(), source.additional_dirs.end());
    request.label = source.label;
    request.workflow = source.workflow;
    // The model that was asked for comes before the one the summary shows, so the replacement
    // repeats the request. The effort below follows the same rule.
    request.model = session::selection_text(prepared, "requested_model");
    if (!request.model) request.model = source.model;
    request.effort = session::selection_text(prepared, "requested_effort");
    if (!request.effort) request.effort = source.effort;

    StartSeed seed;
    // The launch is moved into the seed, which makes this start a refresh and not an ordinary one.
    seed.refresh_launch = std::move(launch);
    seed.continue_from = session::ContinueFrom{.sid = source.sid, .detail = std::string{refresh_memory}};
    seed.agent_provenance = source.agent_provenance;
    seed.backup = std::move(backup);
    seed.selection_confirmed = true;
    seed.handoff = true;

    // The permit is passed by reference and remains the caller's, also when the start fails.
    auto started = co_await start_session_inner(app, std::move(request), std::move(seed), permit);
    if (!started) co_return Refused{started.error().text()};
    if (!same_selection(prepared, started->runtime_selection))
        co_return Refused{std::string{refresh_selection_changed}};

    // A successor waits in the refresh state's held table until it is
    // promoted; a start without a refresh launch is live at once.
    auto live = app.state<context_refresh::RefreshState>().held(started->sid);
    if (live == nullptr)
        live = app.state<SessionsState>().sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
            const auto found = map.find(started->sid);
            return found == map.end() ? nullptr : found->second;
        });
    // Found in neither table, the session ended or was removed after its start returned.
    if (live == nullptr) co_return Refused{std::string{refresh_replacement_gone}};
    // Reports the session's present summary, which may be newer than the one the start returned.
    const auto reported = co_await report::post(app, live->summary());
    // Read as a retirement reads it: only what the platform confirmed counts.
    if (reported != report::ReportOutcome::delivered) co_return Refused{std::string{refresh_unconfirmed}};
    co_return live;
}

}  // namespace corvane::agents::commands
