/*
 * Answers the engine readiness rows as JSON and installs engine adapters. A list request takes one
 * of three paths: start usage probes and answer from the stored rows, refresh the rows, or read
 * the cached ones. An install fetches the login shell's environment, installs the pinned version,
 * drops what was learned about that engine and refreshes it, so that the answer describes the new
 * adapter.
 */
#include "agents/accounts/commands/engine_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/install.h"
#include "agents/engines/state.h"
#include "agents/engines/options/state.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/sign_in_rows/sign_in_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/capacity/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;
using engines::EngineReadiness;

Json rows_json(const std::vector<EngineReadiness>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(engines::to_json(row));
    return out;
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> agent_engines(framework::App& app, EnginesAsk ask) {
    auto& state = app.state<capacity::CapacityState>();
    auto& engine_state = app.state<engines::EnginesState>();
    // Tested before `force`, so with both set no engine is refreshed; `force` is then handed to
    // the probes only.
    if (ask.usage_only) {
        ProbeTarget target = ProbeAll{};
        // Both or neither: with neither all accounts are probed, with both just the one, and a
        // lone engine or profile is refused.
        if (ask.engine.has_value() != ask.profile.has_value())
            co_return std::unexpected(std::string{"capacity refresh requires both engine and profile"});
        if (ask.engine) {
            const auto engine = engines::parse_engine(*ask.engine);
            if (!engine) co_return std::unexpected(std::string{"unknown engine"});
            // The account must be on the row of the named engine. The first row with that id
            // decides, so an account known only under another engine is refused.
            const bool known = engine_state.engines.with([&](const std::vector<EngineReadiness>& rows) {
                for (const auto& row : rows)
                    if (row.id == *engine) return row.profile(*ask.profile) != nullptr;
                return false;
            });
            if (!known) co_return std::unexpected(std::string{"unknown account"});
            target = ProbeOneAccount{.engine = *engine, .account = *ask.profile};
        }
        // Not awaited: the reply below need not contain what these probes find.
        probe_usage(app, ask.force, std::move(target));
        // Limits and login states are merged into a copy, so the stored rows stay as they were.
        auto rows = engine_state.engines.copy();
        merge_limits(state, app.state<profiles::ProfilesState>(), engine_state, app.state<options::OptionsState>(), rows);
        merge_login_states(app.state<login::Logins>(), rows);
        co_return rows_json(rows);
    }
    if (ask.force) {
        gate::Pass all;
        auto rows = co_await refresh_engines(app, std::move(all));
        // Started after the refresh and without force; `rows` was already taken, so this reply
        // does not reflect the probes.
        probe_usage(app, false, ProbeAll{});
        co_return rows_json(rows);
    }
    auto rows = co_await cached_engines(app);
    co_return rows_json(rows);
}

// Refusals for an unknown engine or one without an adapter come before anything is installed. The
// answer is the refreshed row, not the result of the install.
asio::awaitable<std::expected<EngineReadiness, std::string>> install_engine(framework::App& app, std::string engine) {
    const auto id = engines::parse_engine(engine);
    if (!id) co_return std::unexpected(fmt::format("unknown engine {}", engine));
    const auto data_dir = app.state<profiles::ProfilesState>().data_dir();
    auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto& spec = engines::spec(*id);
    if (!spec.is_adapter()) co_return std::unexpected(fmt::format("{} has no adapter", spec.label));
    std::string version{spec.pinned_install_version()};
    auto installed = co_await engines::install_version(data_dir, *id, std::move(version), std::move(env));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    // Only after a successful install, and before the refresh, so the refresh does not build on
    // options learned from the previous adapter.
    catalog_invalidate_engine(app, *id, "adapter installed");
    // Named before the co_await: GCC 12 mishandles an aggregate temporary there.
    gate::Pass pass;
    pass.engines.push_back(*id);
    auto rows = co_await refresh_engines(app, std::move(pass));
    // Searched by id, so the result does not depend on how many rows the refresh returns or on
    // their order.
    for (auto& row : rows)
        if (row.id == *id) co_return std::move(row);
    co_return std::unexpected(std::string{"engine vanished after install"});
}

asio::awaitable<std::expected<Json, std::string>> agent_engine_install(framework::App& app, std::string engine) {
    auto row = co_await install_engine(app, std::move(engine));
    if (!row) co_return std::unexpected(std::move(row.error()));
    co_return engines::to_json(*row);
}

}  // namespace corvane::agents::commands
