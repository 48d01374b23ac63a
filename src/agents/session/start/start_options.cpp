// The start after the engine conversation exists: the launch's gate, the
// model pick, the requested options and their confirmation.

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/engines/option_readers.h"
#include "agents/session/start/start_steps.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using model_selection::StartFailure;

namespace {

constexpr std::string_view preference_refused =
    "The engine refused this agent’s permission preference. No work was started.";
constexpr std::string_view preference_unconfirmed =
    "The engine did not confirm this agent’s permission preference. No work was started.";
constexpr std::string_view stopped_during_start =
    "The selected agent stopped before startup completed. No work started.";

bool strict_selection(const std::optional<model_selection::Selection>& selection) {
    return selection && (selection->source == "pin" || selection->source == "capacity" || selection->source == "mapping");
}

Json not_applied(std::string_view option, std::string_view requested, std::string_view error) {
    Json payload = Json::object();
    payload["config_id"] = std::string{option};
    payload["requested"] = std::string{requested};
    payload["error"] = std::string{error};
    return payload;
}

// Every refusal here ends the start the same way.
asio::awaitable<StepEnd> refuse(StartRun& run, StartFailure failure) {
    auto& session = *run.session;
    session.inner.with([](Inner& in) { in.closing = true; });
    session.fail(failure.text());
    co_await session.teardown();
    co_return failed_start(run, std::move(failure));
}

// The Opus pick: a newer Opus the engine offers replaces a mapped request.
void pick_model(StartRun& run) {
    if (!run.spec.selection) return;
    auto& session = *run.session;
    auto picked = session.inner.with(
        [&](const Inner& in) { return run.spec.selection->prefer_available_opus(in.config_options); });
    if (picked == *run.spec.selection) return;
    run.spec.model = picked.requested_model;
    run.spec.selection = picked;
    session.inner.with([&](Inner& in) { in.selection_override = picked; });
    session.journal("runtime_selection", model_selection::to_json(picked));
}

asio::awaitable<std::expected<void, StartFailure>> apply_permission(StartRun& run) {
    auto& session = *run.session;
    const auto& spec = run.spec;
    if (spec.permission_preference) {
        auto resolved = session.inner.with([&](const Inner& in) {
            return permission_preference::resolve_for_spawn(*spec.permission_preference, spec.engine, spec.spawn.args,
                                                            in.config_options, permission_preference::runs_as());
        });
        if (!resolved) co_return std::unexpected(StartFailure{std::move(resolved.error())});
        // Full Access run as the adapter's process policy has no option to set.
        if (resolved->option) {
            auto set = co_await session.set_option(resolved->option->first, Json(resolved->option->second));
            if (!set) co_return std::unexpected(StartFailure{std::string{preference_refused}});
            if (!resolved->confirmed(*set)) co_return std::unexpected(StartFailure{std::string{preference_unconfirmed}});
        }
        session.inner.with([&](Inner& in) { in.applied_permission = *resolved; });
        co_return std::expected<void, StartFailure>{};
    }
    if (spec.mode) {
        // A refused mode leaves the engine's own; the start goes on.
        if (auto set = co_await session.set_option("mode", Json(*spec.mode)); !set)
            session.journal("config", not_applied("mode", *spec.mode, set.error()));
    }
    co_return std::expected<void, StartFailure>{};
}

asio::awaitable<std::expected<void, StartFailure>> apply_requested_options(StartRun& run) {
    auto& session = *run.session;
    const Session::StartOptionFlags flags{.agent_anchored = run.agent_anchored, .strict = strict_selection(run.spec.selection)};
    if (run.spec.model) {
        auto applied = co_await session.apply_start_option("model", "model", *run.spec.model, flags);
        if (!applied) co_return applied;
    }
    if (run.spec.effort) {
        const auto effort_id =
            session.inner.with([](const Inner& in) { return engines::effort_option_of(in.config_options); });
        if (!effort_id) {
            session.journal("config", not_applied("effort", *run.spec.effort, "no effort option advertised"));
            session.inner.with([](Inner& in) { in.effort.reset(); });
            if (flags.strict) co_return std::unexpected(StartFailure::unverified("effort"));
        } else {
            auto applied = co_await session.apply_start_option("effort", *effort_id, *run.spec.effort, flags);
            if (!applied) co_return applied;
        }
    }
    co_return co_await apply_permission(run);
}

}  // namespace

asio::awaitable<StepEnd> start_options(StartRun& run) {
    auto& session = *run.session;
    if (run.spec.startup_gate) {
        if (auto refusal = co_await (*run.spec.startup_gate)()) {
            // Named: GCC 12 miscompiles such temporaries inside a co_await.
            StartFailure failure{std::move(*refusal)};
            co_return co_await refuse(run, std::move(failure));
        }
    }

    pick_model(run);

    if (auto applied = co_await apply_requested_options(run); !applied) {
        StartFailure failure = std::move(applied.error());
        co_return co_await refuse(run, std::move(failure));
    }

    // The engine's command list usually comes with the conversation; waiting
    // longer is no failure.
    if (session.inner.with([](const Inner& in) { return in.available_commands.is_null(); })) {
        [[maybe_unused]] auto waited =
            co_await rt::timeout(*session.clock, run.spec.budgets.commands, session.commands.notified());
    }

    if (run.agent_anchored && is_final(session.summary().state)) {
        co_await session.teardown();
        co_return failed_start(run, StartFailure{std::string{stopped_during_start}});
    }

    if (strict_selection(run.spec.selection)) {
        auto confirmed =
            session.inner.with([&](const Inner& in) { return check_strict_selection(run.spec, in.config_options); });
        if (!confirmed) {
            StartFailure failure = std::move(confirmed.error());
            co_return co_await refuse(run, std::move(failure));
        }
    }
    co_return std::nullopt;
}

}  // namespace corvane::agents::session
