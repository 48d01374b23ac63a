/*
 * Hands out and publishes the engine rows stored in EnginesState. Each path copies the cached
 * rows, merges limits and sign-in states into the copy, and then returns or emits it; the cache
 * itself is not written here. cached_engines falls back to a refresh when nothing is stored, while
 * emit_engines does nothing in that case. Limits are merged and events emitted under the
 * `profiles` lock, so code that already holds it must use merge_profile_limits and not
 * merge_limits.
 */
#include "agents/runtime/readiness/engine_rows.h"

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/engines/account_probe/wire.h"
#include "agents/engines/options/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "log/log.h"
#include "agents/supervisor/hooks.h"

namespace corvane::agents {

using engines::EngineReadiness;

namespace {

constexpr std::string_view log_target = "agents";

const SignInHooks& sign_ins(framework::App& app) { return app.state<SignInHooks>(); }

std::string adapter_words(const engines::AdapterState& adapter) {
    using engines::AdapterState;
    return std::visit(
        [](const auto& state) -> std::string {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, AdapterState::Installed>) return "installed " + state.version;
            if constexpr (std::is_same_v<T, AdapterState::Missing>) return "missing";
            if constexpr (std::is_same_v<T, AdapterState::Stale>)
                return fmt::format("stale {} (pinned {})", state.installed, state.pinned);
            if constexpr (std::is_same_v<T, AdapterState::NotRequired>) return "not_required";
        },
        adapter.state);
}

std::string tools_words(const engines::CorvaneTools& tools) {
    switch (tools.state) {
        // A configured tool set is described by its scope, not by a plain yes.
        case engines::CorvaneTools::State::configured: return tools.scope;
        case engines::CorvaneTools::State::not_configured: return "no";
        case engines::CorvaneTools::State::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so the compiler
    // can warn when an enumerator is added.
    return "unknown";
}

// Under `profiles`, held until the event is handed to the framework.
void publish(capacity::CapacityState& state, std::vector<EngineReadiness>& rows, framework::App& app, PublishedBy by) {
    std::optional<std::string> failure;
    const auto& engine_state = app.state<engines::EnginesState>();
    const auto& option_state = app.state<options::OptionsState>();
    // Merging and emitting share one hold of the lock. Were it released in between, another
    // publication with newer profile data could be emitted first and then be overwritten by this
    // older one.
    app.state<profiles::ProfilesState>().profiles.with([&](const profiles::Profiles& registry) {
        merge_profile_limits(state, engine_state, option_state, registry, rows);
        sign_ins(app).merge_states(rows);
        try {
            app.emit(std::string{engines_event}, engines::to_json(rows));
        } catch (const std::exception& error) {
            // Only noted here, so that the exception does not leave the locked section and the
            // warning is written after the lock is released.
            failure = error.what();
        }
    });
    if (!failure) return;
    if (by == PublishedBy::rename)
        log::warn(log_target, "agents: emit engines after Rename failed: {}", *failure);
    else
        log::warn(log_target, "agents: emit {} failed: {}", engines_event, *failure);
}

}  // namespace

boost::asio::awaitable<std::vector<EngineReadiness>> cached_engines(framework::App& app) {
    auto& state = app.state<capacity::CapacityState>();
    auto& engine_state = app.state<engines::EnginesState>();
    {
        // Waits for a running refresh, so the copy below is not taken in the middle of one. The
        // inner block ends this hold before refresh_engines is awaited.
        auto held = co_await engine_state.engines_refresh.lock();
        auto rows = engine_state.engines.copy();
        if (!rows.empty()) {
            merge_limits(state, app.state<profiles::ProfilesState>(), engine_state, app.state<options::OptionsState>(),
                         rows);
            sign_ins(app).merge_states(rows);
            // Asked for only on the cached path; the caller gets its rows without waiting for a
            // result in this function.
            ask_for_usage_probe(app);
            co_return rows;
        }
    }
    gate::Pass pass{};
    co_return co_await refresh_engines(app, pass);
}

// Publishes first and notifies afterwards, so the sign-in hook and the supervisor run once the
// event has been handed over. They run even if the emission failed, because publish logs the error
// and does not throw it.
void emit_engines(framework::App& app) {
    auto& state = app.state<capacity::CapacityState>();
    auto rows = app.state<engines::EnginesState>().engines.copy();
    if (rows.empty()) return;
    publish(state, rows, app, PublishedBy::refresh);
    sign_ins(app).published(app);
    supervisor::on_readiness_changed(app);
}

// Takes the rows by value, since merging changes them; the caller's own copy stays as it was
// unless it is moved in.
void publish_engine_rows(capacity::CapacityState& state, std::vector<EngineReadiness> rows, framework::App& app,
                         PublishedBy by) {
    publish(state, rows, app, by);
}

void merge_limits(capacity::CapacityState& state, profiles::ProfilesState& accounts,
                  const engines::EnginesState& engine_state, const options::OptionsState& option_state,
                  std::vector<EngineReadiness>& rows) {
    accounts.profiles.with([&](const profiles::Profiles& registry) {
        merge_profile_limits(state, engine_state, option_state, registry, rows);
    });
}

// Uses try_state so that it can be asked before registration. A registered state with no rows is
// still not known.
bool readiness_known(framework::App& app) {
    const auto* engine_state = app.try_state<engines::EnginesState>();
    return engine_state != nullptr &&
           engine_state->engines.with([](const std::vector<EngineReadiness>& rows) { return !rows.empty(); });
}

std::string readiness_words(const EngineReadiness& row) {
    const auto& descriptor = engines::spec(row.id);
    const std::string cli = row.cli ? row.cli->version : "none";
    // What would actually run can differ from the installed cli. For an engine that runs the
    // bundled one, an installed cli 2.1 with no bundled version gives "cli=2.1 runs=none"; for the
    // others both show the same version.
    std::string runs = "none";
    if (descriptor.runs_bundled_claude) {
        if (row.bundled_cli) runs = row.bundled_cli->version;
    } else if (row.cli) {
        runs = row.cli->version;
    }
    // The parentheses are part of the value, so a row without a method leaves no empty pair after
    // the signed-in word.
    const std::string method = row.signed_in.method ? "(" + *row.signed_in.method + ")" : "";
    return fmt::format("cli={} runs={} signed_in={}{} adapter={} node={} corvane_tools={} billing={}{}", cli, runs,
                       engines::signed_in_state_words.to_word(row.signed_in.state), method, adapter_words(row.adapter),
                       row.node ? row.node->version : "none", tools_words(row.corvane_tools),
                       engines::debug_text(row.billing),
                       row.degraded_path ? " (login shell unavailable — default PATH)" : "");
}

}  // namespace corvane::agents
