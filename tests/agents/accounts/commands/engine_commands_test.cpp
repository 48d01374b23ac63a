// The engine list and install commands with a scripted npm and fake engine
// programs on the login-shell PATH.

#include "agents/accounts/commands/engine_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

// Runs the commands in a real app with its own runtime, while node and npm are small scripts in a
// temporary folder.
class EngineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes this process adopt descendants whose parent exits first, so they can be reaped
        // here instead of passing to init.
        testing::become_subreaper();
        support::write_script(bin / "node", "echo v22.3.0\n");
        support::write_script(bin / "npm", "prefix=$2; spec=$4; pkg=${spec%@*}\n"
                                           "echo \"$spec\" >> " + bin.path().native() + "/npm-specs\n"
                                           "mkdir -p \"$prefix/node_modules/$pkg/dist\"\n"
                                           "echo '{\"bin\":{\"a\":\"dist/index.js\"}}' > \"$prefix/node_modules/$pkg/package.json\"\n"
                                           ": > \"$prefix/node_modules/$pkg/dist/index.js\"\n"
                                           "mkdir -p \"$prefix/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64\"\n"
                                           ": > \"$prefix/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude\"\n");
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Must come before manage_states, which is handed a pointer to this runtime.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        // The scripts' folder is first on the PATH, so they win over a real node or npm; the
        // system folders supply mkdir.
        shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
        // The capture seam holds its own copy of the environment, so it stays valid after SetUp
        // returns.
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>(), .capture = [env] { return env; }});
        app->manage<machine::MachineState>();
        // Usage probes do nothing here.
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    std::expected<nlohmann::ordered_json, std::string> install(std::string engine) {
        return support::run_task(app->state<rt::Runtime>(), agent_engine_install(*app, std::move(engine)),
                                 std::chrono::seconds{60});
    }

    support::TempDir home{"corvane-engines"};
    support::TempDir bin{"corvane-bin"};
    // Declared after the folders and so destroyed before them, while the app's files still exist.
    std::unique_ptr<framework::App> app;
};

TEST_F(EngineCommandsTest, InstallPutsThePinnedAdapterInPlace) {
    EXPECT_EQ(install("Claude").error(), "unknown engine Claude");
    EXPECT_EQ(install("gemini").error(), "Gemini (Antigravity) has no adapter");
    // The script notes each spec it is given, so a missing file proves that both refusals came
    // before npm was run.
    EXPECT_FALSE(std::filesystem::exists(bin / "npm-specs"));

    auto row = install("claude-agent");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->at("id"), "claude-agent");
    // A single line means a single npm run, asked for the exact pinned version.
    EXPECT_EQ(support::read_file(bin / "npm-specs"), "@agentclientprotocol/claude-agent-acp@0.99.1\n");
    EXPECT_EQ(row->at("adapter").dump().find("0.99.1") != std::string::npos, true) << row->at("adapter").dump();
}

TEST_F(EngineCommandsTest, UsageOnlyNeedsBothEngineAndAccount) {
    auto run = [&](EnginesAsk ask) { return support::run_task(app->state<rt::Runtime>(), agent_engines(*app, ask)); };
    // The checks go from the missing account to the engine's name, matched by case, and then to
    // the account. Naming neither is no error and gives an empty list.
    EXPECT_EQ(run({.usage_only = true, .engine = "codex"}).error(), "capacity refresh requires both engine and profile");
    EXPECT_EQ(run({.usage_only = true, .engine = "Codex", .profile = "default"}).error(), "unknown engine");
    EXPECT_EQ(run({.usage_only = true, .engine = "codex", .profile = "default"}).error(), "unknown account");
    EXPECT_EQ(run({.usage_only = true}).value(), nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace corvane::agents::commands
