/*
 * Sets up the app for the upgrade tests, with logged scripts as tools and a fixed environment
 * instead of a captured one. Scripts made by tool land in the bin folder, which env puts first on
 * the PATH. The step and update calls run the update code to its end on the app's runtime, and
 * logged then returns the lines in the calls file.
 */
#include "upgrade_fixture.h"

#include <chrono>
#include <utility>

#include "agents/provisioning/upgrade/commands/engine_update.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::upgrade::testing {

UpgradeTest::UpgradeTest() = default;
UpgradeTest::~UpgradeTest() = default;

void UpgradeTest::SetUp() {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    // The capture calls env() on this fixture, so no login shell is started and the fixture must
    // outlive the states.
    manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                  StateDeps{.runtime = &app->state<rt::Runtime>(), .capture = [this] { return env(); }});
    app->manage<machine::MachineState>();
    // An empty probe keeps a refresh from asking for usage.
    app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
}

void UpgradeTest::TearDown() {
    // app is still null when its creation failed in SetUp.
    if (app) app->state<rt::Runtime>().shutdown();
}

shellenv::ShellEnv UpgradeTest::env() const {
    return {.path = {bin.path(), home / ".local/bin"}, .home = home.path().native(), .shell = "/bin/bash"};
}

void UpgradeTest::tool(std::string_view name, std::string_view body) {
    support::write_logged_script(bin / std::string{name}, name, body, calls);
}

UpdateStep UpgradeTest::step(engines::EngineId engine, std::optional<engines::CliInfo> cli) {
    return support::run_task(runtime(), cli_step(std::move(cli), env(), engines::spec(engine), {}));
}

// Goes through the command with the engine's name as text, while step runs cli_step alone. The
// task gets up to 60 seconds.
std::expected<EngineUpdate, std::string> UpgradeTest::update(std::string engine) {
    return support::run_task(runtime(), commands::agent_engine_update(*app, std::move(engine)),
                             std::chrono::seconds{60});
}

rt::Runtime& UpgradeTest::runtime() { return app->state<rt::Runtime>(); }
AgentsState& UpgradeTest::state() { return app->state<AgentsState>(); }
SessionsState& UpgradeTest::sessions() { return app->state<SessionsState>(); }
std::vector<std::string> UpgradeTest::logged() const { return support::read_lines(calls); }

}  // namespace corvane::agents::upgrade::testing
