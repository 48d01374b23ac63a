#include "agents/commands/launch/entry/start_entry.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/reservations/run.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/resources/runner/runner.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using Checked = std::expected<void, std::string>;

Checked refuse(std::string_view text) { return std::unexpected(std::string{text}); }

// What the entry holds until the launch task takes it over.
struct Entered {
    std::optional<personal_jobs::LaunchPermit> lane;
    launch::Permit permit;
};

// Step 1: the person's private agent runs only under its own sign-in.
Checked check_private(framework::App& app, const StartRequest& request, StartSeed& seed) {
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return refuse(auth::to_message(auth::ContextError::signed_out));
    auto context = auth->context();
    if (!context) return refuse(auth::to_message(context.error()));
    auto source = personal_source(*context);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!seed.agent_provenance)
        seed.agent_provenance = *source;
    else if (seed.agent_provenance->origin != context->api_base || !context->user_id ||
             *context->user_id != seed.agent_provenance->owner)
        // The ownership epoch of a private conversation is not compared.
        return refuse(different_sign_in);
    if (!seed.lane_proof) return {};
    if (auto valid = seed.lane_proof->validate(request.anchor, seed.agent_provenance); !valid)
        return std::unexpected(std::move(valid.error()));
    const auto* machine = app.try_state<machine::MachineState>();
    if (auto scope = check_lane_scope(*context, *seed.lane_proof, machine ? machine->machine_uid() : std::string{});
        !scope)
        return scope;
    return validate_personal_choice(*auth, *context, app.state<personal_jobs::State>(),
                                    app.state<SessionsState>().data_dir(), *seed.lane_proof, request);
}

// Steps 1 to 5, in their order; blocking (the fence, the park's save).
std::expected<Entered, std::string> enter(framework::App& app, const StartServices& services,
                                          const StartRequest& request, StartSeed& seed) {
    auto& sessions = app.state<SessionsState>();
    if (request.anchor.is_my_agent())
        if (auto checked = check_private(app, request, seed); !checked)
            return std::unexpected(std::move(checked.error()));

    if (auto key = resources_start_key(sessions, request.anchor, seed)) {
        const bool automatic = seed.treat_as_automatic(request);
        const auto refusal = services.park != nullptr ? services.park->may_start(*key, automatic)
                                                      : resources::runner::may_start(app, *key, automatic);
        if (refusal) return std::unexpected(std::string{parked_text});
    }

    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&request.anchor.kind)) {
        // Before the supervisor's lock: a refresh under way is decided
        // without it.
        const auto pending = services.refreshes != nullptr ? services.refreshes->pending_agents()
                                                           : context_refresh::pending_agents(app);
        if (pending.contains(agent->agent))
            return std::unexpected(std::string{refresh_pending_text});
        if (services.supervisor == nullptr) return std::unexpected(std::string{agents_not_ready});
        if (auto allowed = services.supervisor->check_start(agent->agent, request.automatic); !allowed)
            return std::unexpected(std::move(allowed.error()));
    }

    std::optional<personal_jobs::LaunchPermit> lane;
    if (seed.lane_proof) {
        auto reserved = personal_jobs::reserve(app.state<personal_jobs::State>(), sessions, *seed.lane_proof);
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        lane.emplace(std::move(*reserved));
    }
    // A refusal here drops the lane permit with `lane`.
    auto permit = sessions.reservations->acquire(request.anchor, std::nullopt, sessions.sessions);
    if (!permit) return std::unexpected(std::string{launch::to_message(permit.error())});
    return Entered{std::move(lane), std::move(*permit)};
}

StartRequest lane_request(const personal_jobs::LaneConfig& lane, std::string_view lane_name, std::uint64_t home_group,
                          bool allow_paid_usage) {
    return StartRequest{
        .automatic = true,
        .ownership_epoch = 0,
        .engine = lane.engine,
        .profile = lane.profile,
        .cwd = {},
        .anchor = session::SessionAnchor{.kind = session::SessionAnchor::Persona{.group = home_group,
                                                                                  .persona = "my-agent"}},
        .model = lane.model,
        .effort = lane.effort,
        .mode = std::nullopt,
        .additional_dirs = {},
        .label = fmt::format("ReDezidid \u00b7 {}", lane_name),
        .workflow = std::nullopt,
        .invocation = std::nullopt,
        .allow_spent = false,
        .allow_paid_usage = allow_paid_usage,
    };
}

}  // namespace

std::expected<void, std::string> check_lane_scope(const auth::AuthContext& context,
                                                  const personal_jobs::LaneProof& proof,
                                                  std::string_view machine_uid) {
    const auto& scope = proof.scope;
    if (scope.origin != context.api_base || !context.user_id || *context.user_id != scope.owner ||
        machine_uid.empty() || scope.machine_uid != machine_uid)
        return refuse(lane_scope_changed);
    return {};
}

boost::asio::awaitable<StartResult> start_session(framework::App& app, StartRequest request, StartSeed seed) {
    auto& runtime = app.state<rt::Runtime>();
    const StartServices& services = start_services(app);
    auto entered = co_await rt::blocking(runtime, [&] { return enter(app, services, request, seed); });
    if (!entered) co_return std::unexpected(std::move(entered.error()));

    auto body = services.admitted
                    ? services.admitted(app, std::move(request), std::move(seed), std::move(entered->lane),
                                        std::move(entered->permit))
                    : start_session_admitted(app, std::move(request), std::move(seed), std::move(entered->lane),
                                             std::move(entered->permit));
    auto launched = launch::run(runtime, std::move(body));
    auto result = co_await launched.result();
    if (!result) co_return std::unexpected(std::string{launch_lost});
    co_return std::move(*result);
}

boost::asio::awaitable<StartResult> start_personal_lane(framework::App& app, personal_jobs::LaneProof proof,
                                                        std::uint64_t home_group, bool owner_allows_paid_usage) {
    auto& sessions = app.state<SessionsState>();
    auto& lanes = app.state<personal_jobs::State>();
    auto config = co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        return lanes.with_store(sessions.data_dir(), proof.scope,
                                [](const personal_jobs::Store& store) { return store.config(); });
    });
    if (!config) co_return std::unexpected(std::move(config.error()));
    const auto lane = config->lanes.find(proof.lane);
    if (lane == config->lanes.end()) co_return std::unexpected(std::string{lane_not_configured});
    // Whether the lane is enabled and fits its proof is the prepared start's
    // to judge.
    StartRequest request =
        lane_request(lane->second, lane->first, home_group, owner_allows_paid_usage && config->allow_paid_usage);
    StartSeed seed;
    seed.lane_proof = std::move(proof);
    co_return co_await start_session(app, std::move(request), std::move(seed));
}

}  // namespace corvane::agents::commands
