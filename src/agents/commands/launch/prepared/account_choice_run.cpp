/*
 * Connects the account choice to the running application and ends with the admission verdict for
 * the start. choose_and_admit takes the facts and the block from the account check, gathers
 * candidates and any earlier move, and lets choose_start_account probe backups through AppProbe. A
 * move leaves as a failure that carries the reason; in the other cases after_choice looks at the
 * block and at a backup the seed already had. Shared state is read inside `with` callbacks and
 * taken out as values, so a probe can wait without pointing into it.
 */
#include <chrono>
#include <utility>

#include "agents/commands/launch/prepared/account_choice_pass.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/engines/options/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/limits/limits.h"
#include "agents/capacity/state.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/limits/checks/usage_probes.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using model_selection::StartFailure;

// The cast drops the fraction, so 12.9 seconds becomes 12.
std::int64_t choice_unix_now(SessionsState& sessions) {
    return std::chrono::duration_cast<std::chrono::seconds>(sessions.clock().wall_now().time_since_epoch()).count();
}

// Probes a backup through the agents state: its model resolved for its own
// catalog, admitted before and after one limits refresh.
class AppProbe final : public CandidateProbe {
public:
    AppProbe(framework::App& app, const AgentLaunch& launch, const PreparedNeighbours& neighbours,
             bool allow_paid_usage)
        : app_{app}, launch_{launch}, neighbours_{neighbours}, allow_paid_usage_{allow_paid_usage} {}

    boost::asio::awaitable<usage::Headroom> probe(const CapacityAccount& candidate) override {
        const usage::Headroom unknown{.state = usage::HeadroomState::unknown};
        auto& sessions = app_.state<SessionsState>();
        auto& capacity_state = app_.state<capacity::CapacityState>();
        // The catalog is taken out as a value and used after the callback has returned.
        const auto catalog = app_.state<options::OptionsState>().catalogs.with(
            [&](const options::Catalogs& catalogs) { return catalogs.catalog_for(candidate.engine, candidate.profile); });
        const auto engine = engines::parse_engine(candidate.engine);
        // `account` and `provider` below point into this local row, so it must live until the
        // selection is resolved. An unknown engine or missing row leaves both null, and resolve is
        // still called.
        auto row = engine ? find_row(*engine) : std::nullopt;
        const engines::ProfileReadiness* account = row ? row->profile(candidate.profile) : nullptr;
        const engines::Provider* provider = account != nullptr && account->provider ? &*account->provider : nullptr;

        auto selection = model_selection::resolve({.launch_settings = launch_.settings,
                                                   .engine = candidate.engine,
                                                   .backup = candidate.backup ? &*candidate.backup : nullptr,
                                                   .provider = provider});
        if (selection) {
            selections.emplace_back(selection->prefer_available_opus(catalog.config_options));
        } else {
            selections.emplace_back(std::unexpected(selection.error()));
            co_return unknown;
        }
        // The engine test comes first because the calls after it dereference `engine`. Refusing
        // here spares a refused candidate the wait for a refresh.
        if (!engine || !admitted(*engine, candidate)) co_return unknown;

        // The monotonic clock measures the wait, since a wall clock can be set while the refresh
        // runs. The duration decides whether the figure counts as fresh: five seconds does, seven
        // does not.
        const auto began = sessions.clock().monotonic_now();
        co_await refresh_account_limits(app_, *engine, candidate.profile);
        const auto took = sessions.clock().monotonic_now() - began;
        // Readiness and limits can change during the await, so the same test runs again; it reads
        // the row and the limits anew.
        if (!admitted(*engine, candidate)) co_return unknown;
        co_return usage::headroom(limits_of(capacity_state, *engine, candidate.profile), candidate.model,
                                  choice_unix_now(sessions), probe_freshness(took));
    }

    // Beside each probed candidate, its resolved selection or the error.
    std::vector<std::expected<model_selection::Selection, std::string>> selections;

private:
    // Returns a copy, so callers can keep using the row after the callback ends; none when no row
    // has this engine.
    std::optional<engines::EngineReadiness> find_row(engines::EngineId engine) {
        return app_.state<engines::EnginesState>().engines.with(
            [&](const std::vector<engines::EngineReadiness>& rows) -> std::optional<engines::EngineReadiness> {
                for (const auto& row : rows)
                    if (row.id == engine) return row;
                return std::nullopt;
            });
    }

    // Asks readiness first and admission second. Any block refuses a backup, quota included,
    // whereas a quota block on the bound account is what lets the choice run.
    bool admitted(engines::EngineId engine, const CapacityAccount& candidate) {
        const auto row = find_row(engine);
        if (!row || readiness_reason(*row, candidate.profile)) return false;
        // Without an admission callback readiness alone decides.
        if (!neighbours_.admission) return true;
        const auto* account = row->profile(candidate.profile);
        // Billing stays empty when the row has no such profile, and `account` is then passed on as
        // null.
        std::optional<engines::Billing> billing;
        if (account != nullptr) billing = account->billing;
        auto& sessions = app_.state<SessionsState>();
        auto& capacity_state = app_.state<capacity::CapacityState>();
        const auto limits = limits_of(capacity_state, engine, candidate.profile);
        const PreparedNeighbours::AdmissionAsk ask{.limits = limits,
                                                   .model = candidate.model,
                                                   .now = choice_unix_now(sessions),
                                                   .billing = billing,
                                                   .allow_paid_usage = allow_paid_usage_,
                                                   .account = account};
        return !neighbours_.admission(ask).has_value();
    }

    // The references are not owned: the app, the launch and the neighbours must outlive every
    // probe awaited on this object.
    framework::App& app_;
    const AgentLaunch& launch_;
    const PreparedNeighbours& neighbours_;
    bool allow_paid_usage_;
};

}  // namespace

// `neighbours` and `checked` are references used after suspension, so the caller must keep both
// alive until the coroutine finishes.
boost::asio::awaitable<std::expected<void, StartFailure>> choose_and_admit(framework::App& app, PreparedInputs in,
                                                                          const PreparedNeighbours& neighbours,
                                                                          const AccountChecked& checked) {
    auto& sessions = app.state<SessionsState>();
    auto& capacity_state = app.state<capacity::CapacityState>();
    const auto& facts = checked.facts;
    // The time and the limits are taken once, before any probe. The bound account's headroom and
    // the final check use this same pair, however long the probes take.
    const std::int64_t now = choice_unix_now(sessions);
    const auto limits = limits_of(capacity_state, in.engine, facts.profile);

    const ChoiceGate gate{.owned_launch = in.launch != nullptr,
                          .agent_anchor = facts.agent.has_value(),
                          .has_backup = in.seed.backup.has_value(),
                          .continues_session = in.seed.continue_from.has_value(),
                          .selection_source = in.selection ? std::string_view{in.selection->source} : "",
                          .block = &checked.block};
    // The gate passes only with a launch and an agent present, which is why `in.launch` and
    // `facts.agent` are dereferenced below without another test.
    if (choice_runs(gate)) {
        Choice choice{.bound = {.engine = facts.engine, .profile = facts.profile, .model = in.request.model},
                      .bound_headroom = bound_headroom(checked.block, limits, in.request.model, now),
                      .now = now};
        const auto& engine_state = app.state<engines::EnginesState>();
        choice.candidates = engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
            return choice_candidates(rows, in.launch->binding, facts.engine, facts.profile);
        });
        // The candidates must be filled before this call, because the result is used as an index
        // into them.
        choice.previous_move = app.state<SessionsState>().index.with([&](const journal::Index& index) {
            return last_capacity_move(index.sessions, *facts.agent, choice.bound, choice.candidates);
        });
        AppProbe probe{app, *in.launch, neighbours, checked.allow_paid_usage};
        // `choice` is moved into the coroutine and must not be read after this line.
        auto decision = co_await choose_start_account(std::move(choice), probe);
        // A move ends the start here. A stay rewrites the seed's reason, which `after` points to
        // below.
        if (auto applied = apply_choice(std::move(decision), in.seed.launch_reason); !applied)
            co_return std::unexpected(std::move(applied.error()));
    }

    // Staying does not lift a block. With a quota block and backups at 10 and 15, decide answers
    // stayed_low, the seed gets that reason, and after_choice still refuses the start with the
    // block. A refresh standby passes no agent, so its refusal is not noted.
    const AfterChoice after{.notes = neighbours.admission_notes,
                            .agent = facts.refresh_standby ? std::nullopt : facts.agent,
                            .engine = facts.engine,
                            .account = facts.profile,
                            .block = &checked.block,
                            .launch_reason = &in.seed.launch_reason,
                            .backup = &in.seed.backup,
                            .limits = &limits,
                            .model = in.request.model ? std::optional<std::string_view>{*in.request.model} : std::nullopt,
                            .now = now};
    co_return after_choice(after);
}

}  // namespace corvane::agents::commands
