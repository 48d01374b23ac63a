/*
 * Builds the application a test needs and gives it one call that runs a start to its end. SetUp
 * adds the parts in order of need: the runtime first, then the states that hold a pointer to it,
 * last the start services that the doubles are installed into. A test then writes its grok program
 * and sets the platform's replies, and both must be there before start() is called. start() blocks
 * until the coroutine has finished, after which the test reads what the doubles recorded. TearDown
 * stops the runtime while the members still exist.
 */
#pragma once

// A real application around one prepared start: the agents state over a
// fake grok program on a private PATH whose "agent stdio" runs the scripted
// adapter, a signed-in fake platform, and recording doubles for the start's
// neighbours.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/prepared_session.h"
#include "agents/commands/start_services.h"
#include "agents/mod/refresh.h"
#include "agents/mod/state.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/recording_broker.h"
#include "support/recording_refusals.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

class PreparedSessionTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Answers the same version whatever its arguments.
        program("node", "echo v22.3.0\n");
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Must come before the states below, which are given its address.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(),
                                     auth::AuthDeps{.runtime = &runtime,
                                                    .client = std::move(*client),
                                                    .store = [] { return auth::CredsStore::file; }});
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        // The private folder is first on the PATH, so a fake program hides an installed one of the
        // same name. The system folders stay for the tools that the scripts call.
        shellenv::ShellEnv env{.home = home.path(), .path = {bin.path(), "/usr/bin", "/bin"}, .degraded = false,
                               .vars = {{"HOME", home.path()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}}};
        // The capture lambda holds its own copy of the environment, so it can be called after
        // SetUp has returned. It also keeps the developer's own shell settings out of the test.
        app->manage<AgentsState>(Stores{.data_dir = home / "data", .home = home.path()},
                                 StateDeps{.runtime = &runtime, .capture = [env] { return env; }});
        app->manage<machine::MachineState>();
        app->state<machine::MachineState>().set_machine_uid("m-1");
        // Replaces the usage probe with one that does nothing.
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
        app->manage<StartServices>();
        doubles.install(app->state<StartServices>());
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so `doubles` goes before `app`; work still
        // running then could reach a dead double. The check is for a SetUp that stopped before it
        // had an app, since TearDown runs even then.
        if (app) app->state<rt::Runtime>().shutdown();
    }

    void program(const std::string& name, const std::string& body) {
        support::write_logged_script(bin / name, name, body, home / "runs");
    }
    // grok signed in, whose protocol side is the scripted adapter.
    void grok_adapter(const support::AdapterScenario& scenario) {
        // The file's presence makes grok count as signed in; its content is an empty object.
        std::filesystem::create_directories(home / ".grok");
        std::ofstream{home / ".grok" / "auth.json"} << "{}";
        const auto argv = scenario.argv();
        std::string exec = "exec";
        // Single quotes make the shell pass each word unchanged: the words a and b c become exec
        // 'a' 'b c'. A word that holds a single quote itself would break the script.
        for (const auto& word : argv) exec += " '" + word + "'";
        // "version" is answered by the script itself, "agent" replaces the shell with the adapter
        // through exec, and other commands end with 1.
        program("grok", "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                        "[ \"$1\" = agent ] && " + exec + "\nexit 1\n");
    }

    static StartRequest item_start() {
        StartRequest request;
        request.engine = "grok";
        request.anchor.kind = session::SessionAnchor::Item{.group = 3, .id = 9};
        return request;
    }

    // Blocks the test thread for up to 60 seconds while the runtime's workers run the start. The
    // seed is empty and the engine is always grok.
    std::expected<session::SessionSummary, model_selection::StartFailure> start(
        StartRequest request, std::optional<ReservationKey> reservation = std::nullopt,
        std::optional<AgentLaunch> launch = std::nullopt) {
        return support::run_task(app->state<rt::Runtime>(),
                                 start_prepared_session(*app, std::move(request), StartSeed{}, std::move(launch),
                                                        std::nullopt, reservation, engines::EngineId::grok),
                                 std::chrono::seconds(60));
    }

    support::TempDir home{"corvane-prepared-session"};
    support::TempDir bin{"corvane-bin"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    support::RecordingStartServices doubles;
};

}  // namespace corvane::agents::commands
