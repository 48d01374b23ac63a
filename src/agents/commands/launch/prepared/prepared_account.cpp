/*
 * Checks that the requested account can carry a start and collects what the later steps need. The
 * checks run in a fixed order, and the first that fails ends the start with its own failure:
 * reservation, source visibility, profile, token, engine row, launch, sign-in, identity and
 * mapping. The engine row is probed first and read again after the limits refresh, because the
 * account can change during that wait. An admission block is not a failure here; it travels in the
 * result, so that the account choice can still look for a backup.
 */
#include "agents/commands/launch/prepared/prepared_account.h"

#include <chrono>
#include <utility>
#include <variant>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/state.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/capacity/state.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;
using Result = std::expected<AccountChecked, StartFailure>;

// One engine probe for the account, its labels applied; none when the
// engine's row is gone.
boost::asio::awaitable<std::optional<engines::EngineReadiness>> probe_engine(framework::App& app,
                                                                              engines::EngineId engine,
                                                                              const std::string& account) {
    co_return co_await fresh_start_row(app, gate::Pass::account(engine, account, false), engine);
}

std::int64_t unix_now(const rt::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

// `app` and `neighbours` are used after suspension and must outlive the coroutine, as must
// whatever the launch and selection pointers in `in` point to.
boost::asio::awaitable<Result> check_prepared_account(framework::App& app, PreparedInputs in,
                                                      const PreparedNeighbours& neighbours) {
    const auto& clock = app.state<login::Logins>().clock();
    auto& capacity_state = app.state<capacity::CapacityState>();

    co_await marked::wait_for_launch_cleanup();
    // Checked after the wait, so the answer does not date from before the suspension.
    if (auto step = check_reservation(in.request.anchor, in.reservation); !step)
        co_return std::unexpected(std::move(step.error()));

    // An owned start runs under its agent's own provenance.
    std::optional<session::AgentProvenance> owned;
    // A start without a launch leaves this empty, and start_facts then gets no agent provenance.
    if (in.launch != nullptr) {
        const auto& key = in.launch->agent.key;
        owned = session::AgentProvenance{.ownership_epoch = key.ownership_epoch, .origin = key.origin, .owner = key.owner};
    }
    StartFacts facts = start_facts(in.request, in.seed, owned);
    const RefusalContext context = refusal_context(facts, neighbours.notes);

    // Other anchors and other personas skip this test. For this persona a missing auth context
    // refuses the start, just as a source the current context cannot see does.
    if (const auto* persona = std::get_if<session::SessionAnchor::Persona>(&in.request.anchor.kind);
        persona != nullptr && persona->persona == "my-agent") {
        auto current = app.state<auth::AuthState>().context();
        if (!current) co_return std::unexpected(StartFailure{std::string{auth::to_message(current.error())}});
        if (!source_visible(*current, in.seed.agent_provenance))
            co_return std::unexpected(StartFailure{std::string{source_changed_text}});
    }

    // The result is dropped, so a failure it returns does not end the start.
    static_cast<void>(co_await app.state<shellenv::LoginShell>().shellenv());

    auto account = resolve_profile(app.state<profiles::ProfilesState>(), in.engine, in.request.profile);
    if (!account) co_return std::unexpected(StartFailure{std::move(account.error())});
    // The callback is optional, and a value from it is the problem, not the success.
    if (neighbours.token_ready)
        if (auto problem = neighbours.token_ready(in.engine, account->isolated))
            co_return std::unexpected(token_failure(context, std::move(*problem)));

    // The directory is made only for an isolated profile started without a launch, and before the
    // probe below looks at the account.
    if (in.launch == nullptr && account->isolated)
        if (auto made = profiles::ensure_profile_dir(*account->isolated); !made)
            co_return std::unexpected(StartFailure{std::move(made.error())});

    auto row = co_await probe_engine(app, in.engine, facts.profile);
    if (!row) co_return std::unexpected(missing_row_failure(context));
    // At most two probes run. The second replaces the first result entirely, so its row may be
    // missing too and needs the same test.
    if (needs_second_probe(*row, facts.profile)) {
        row = co_await probe_engine(app, in.engine, facts.profile);
        if (!row) co_return std::unexpected(missing_row_failure(context));
    }

    // Only an owned start has to pass agent readiness; other starts go straight on to resolving
    // the launch.
    if (in.launch != nullptr)
        if (auto ready = check_agent_readiness(*row, facts.profile); !ready)
            co_return std::unexpected(readiness_failure(context, *row, facts.profile, std::move(ready.error())));

    // The launch comes from the probed row, not from the one read after the refresh. Since it is
    // resolved before the sign-in check, an account that fails both reports the launch failure.
    auto launch = engines::resolve_launch(engines::spec(in.engine), row->cli, row->node, row->adapter);
    if (!launch) co_return std::unexpected(launch_failure(context, std::move(launch.error())));

    // Testing sign-in here ends the start before the limits refresh is waited for.
    if (auto signed_in = check_signed_in(*row, facts.profile); !signed_in)
        co_return std::unexpected(step_failure(context, FailedStep::signed_in, std::move(signed_in.error())));

    // For an owned start the agent's own setting decides and the request's flag is ignored. The
    // value also goes into the result, where the backup probes take it up.
    const bool allow_paid_usage = in.launch != nullptr ? in.launch->agent.allow_paid_usage : in.request.allow_paid_usage;

    co_await refresh_account_limits(app, in.engine, facts.profile);

    // The freshest row decides; the probed one stands in when the engine's
    // row is gone meanwhile.
    auto fresh = app.state<engines::EnginesState>().engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        const auto* current = engine_row(rows, in.engine);
        // Both branches give a copy, so the row stays usable after the callback and `account_row`
        // can point into it.
        return current != nullptr ? *current : *row;
    });
    // The same test as before the refresh, now on the newer row: a sign-out during the wait is
    // caught here.
    if (auto signed_in = check_signed_in(fresh, facts.profile); !signed_in)
        co_return std::unexpected(step_failure(context, FailedStep::signed_in, std::move(signed_in.error())));
    if (auto refused = identity::require(fresh, facts.profile))
        co_return std::unexpected(step_failure(context, FailedStep::identity, std::move(*refused)));

    // Points into `fresh` and is null when the row lacks this profile, which leaves billing empty.
    // It must not be used once `fresh` is moved into the result.
    const engines::ProfileReadiness* account_row = fresh.profile(facts.profile);
    std::optional<engines::Billing> billing;
    if (account_row != nullptr) billing = account_row->billing;

    if (auto mapped = check_mapping(in.selection, facts.engine, account_row); !mapped)
        co_return std::unexpected(std::move(mapped.error()));

    // Read after the refresh, so admission and the model switch both judge the updated limits, at
    // the same `now`.
    const auto limits = limits_of(capacity_state, in.engine, facts.profile);
    const std::int64_t now = unix_now(clock);
    std::optional<usage::AvailabilityBlock> block;
    // Without an admission callback the block stays empty, and the later steps treat the account
    // as admitted.
    if (neighbours.admission) {
        const PreparedNeighbours::AdmissionAsk ask{.limits = limits,
                                                   .model = in.request.model,
                                                   .now = now,
                                                   .billing = billing,
                                                   .allow_paid_usage = allow_paid_usage,
                                                   .account = account_row};
        block = neighbours.admission(ask);
    }

    // The binding's other models are considered only when an owned start is blocked for quota.
    // This comes before the account choice, which needs the finished result of this function.
    if (in.launch != nullptr && neighbours.capacity_models && block &&
        block->reason == usage::AdmissionReason::quota) {
        const auto models = neighbours.capacity_models(limits, in.request.model, in.launch->binding.capacity_models, now);
        static_cast<void>(switch_capacity_model({in.request, in.selection, block, in.seed.launch_reason}, in.engine,
                                                billing, models, in.seed.capacity_retries));
    }

    // The locals are moved out here, so nothing may read `facts`, `fresh` or `block` afterwards.
    co_return AccountChecked{.facts = std::move(facts),
                             .account = std::move(*account),
                             .row = std::move(fresh),
                             .launch = std::move(*launch),
                             .billing = billing,
                             .allow_paid_usage = allow_paid_usage,
                             .block = std::move(block)};
}

}  // namespace corvane::agents::commands
