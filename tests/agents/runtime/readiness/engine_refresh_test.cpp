// The readiness refresh against fake engine programs on a private PATH:
// each program notes that it ran, so the tests count probes, usage-probe
// asks, heartbeat kicks and log lines rather than timing anything.

#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/state.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

using engines::EngineId;
using engines::EngineReadiness;

class EngineRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = &support::LogCapture::install();
        program("node", "echo v22.3.0\n");
        program("claude", "[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)'\necho '{\"loggedIn\":false}'; exit 1\n");
        program("codex", "[ \"$1\" = --version ] && { echo 'codex-cli 0.5.1'; exit 0; }\necho 'Logged in using ChatGPT'\n");
        program("grok", "echo 'grok 1.2.0'\n");
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        shellenv::ShellEnv env{.path = {bin.path()}, .home = std::string{home.path()}};
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>(), .capture = [env] { return env; }});
        app->manage<machine::MachineState>();
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [this](framework::App&) { ++usage_asks; }});
        logs->clear();
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    void program(const std::string& name, const std::string& body) {
        support::write_logged_script(bin / name, name, body, home / "runs");
    }
    std::vector<std::string> runs() { return support::read_lines(home / "runs"); }
    std::size_t summaries() {
        std::size_t count = 0;
        for (const auto& line : logs->take_messages())
            if (line.find(" cli=") != std::string::npos) ++count;
        return count;
    }
    std::vector<EngineReadiness> refresh(gate::Pass pass = {}) {
        return support::run_task(app->state<rt::Runtime>(), refresh_engines(*app, std::move(pass)));
    }
    AgentsState& state() { return app->state<AgentsState>(); }
    engines::EnginesState& engine_state() { return app->state<engines::EnginesState>(); }

    support::TempDir home{"corvane-refresh"};
    support::TempDir bin{"corvane-bin"};
    support::LogCapture* logs = nullptr;
    std::unique_ptr<framework::App> app;
    int usage_asks = 0;
};

TEST_F(EngineRefreshTest, AGatedRefreshChecksOnceWithinTheInterval) {
    const auto rows = refresh();
    ASSERT_EQ(rows.size(), engines::engine_count);
    EXPECT_EQ(rows[0].id, EngineId::claude);
    EXPECT_EQ(rows[3].id, EngineId::grok);
    EXPECT_EQ(engine_state().engines.copy().size(), engines::engine_count);
    EXPECT_TRUE(readiness_known(*app));
    const auto* codex = rows[1].profile("default");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->signed_in.state, engines::SignedIn::State::yes);
    EXPECT_EQ(summaries(), engines::engine_count);
    EXPECT_EQ(usage_asks, 1);
    EXPECT_TRUE(app->state<machine::MachineState>().kick_notifier().take_permit());
    const auto probed = runs();
    EXPECT_NE(std::ranges::find(probed, "codex login status"), probed.end());

    // Within 120 s: nothing probed, logged or kicked; a usage probe is still asked for.
    const auto stored = engines::to_json(engine_state().engines.copy()).dump();
    EXPECT_EQ(refresh().size(), engines::engine_count);
    EXPECT_EQ(engines::to_json(engine_state().engines.copy()).dump(), stored);
    EXPECT_EQ(runs(), probed);
    EXPECT_EQ(summaries(), 0u);
    EXPECT_FALSE(app->state<machine::MachineState>().kick_notifier().take_permit());
    EXPECT_EQ(usage_asks, 2);

    // A named account forced, and one engine's tools re-read.
    refresh(gate::Pass::account(EngineId::codex, "default", true));
    auto later = runs();
    EXPECT_EQ(std::vector<std::string>(later.begin() + static_cast<long>(probed.size()), later.end()),
              (std::vector<std::string>{"codex login status"}));
    refresh(gate::Pass{.engines = {EngineId::grok}, .target = std::nullopt, .force = false});
    EXPECT_EQ(runs().back(), "grok version");
}

TEST_F(EngineRefreshTest, AnAdoptedAccountWithoutItsFolderIsNotProbed) {
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.by_engine["codex"].push_back(profiles::Profile{
            .id = "work", .label = "Work", .config_dir = home / "gone", .adopted = true, .sign_in = std::nullopt});
    });
    const auto rows = refresh();
    const auto* work = rows[1].profile("work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->fix, "Work's folder is not on this computer — reconnect it, or forget this account");
    EXPECT_FALSE(app->state<gate::Gate>().entry(gate::Cell{.profile = "work", .kind = gate::Kind::sign_in, .engine = EngineId::codex}));
    EXPECT_EQ(std::ranges::count(runs(), "codex login status"), 1);
}

TEST_F(EngineRefreshTest, CachedRowsCarryTheCurrentSignInState) {
    // Nothing stored yet: the cache runs a refresh itself.
    auto rows = support::run_task(app->state<rt::Runtime>(), cached_engines(*app));
    ASSERT_EQ(rows.size(), engines::engine_count);
    EXPECT_FALSE(rows[1].login_state);
    app->state<login::Logins>().set_login_state(EngineId::codex,
                                                login::LoginState::device_code("https://v.example/", "AB-12"));
    rows = support::run_task(app->state<rt::Runtime>(), cached_engines(*app));
    ASSERT_TRUE(rows[1].login_state);
    EXPECT_EQ(rows[1].login_state->dump(),
              R"({"state":"device_code","verification_url":"https://v.example/","user_code":"AB-12"})");
    EXPECT_FALSE(rows[0].login_state);
    EXPECT_FALSE(engine_state().engines.copy()[1].login_state);
}

TEST_F(EngineRefreshTest, LearnedOptionsAreSavedOnlyWhenTheyChange) {
    const engines::Json advertised = engines::Json::array({{{"id", "model"}, {"currentValue", "m1"}}});
    const auto file = home / "data" / "agents" / "options.json";
    // Before any row: saved, no row stored without a template.
    remember_options(*app, EngineId::codex, advertised);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(engine_state().engines.copy().empty());
    std::filesystem::remove(file);
    remember_options(*app, EngineId::codex, advertised);
    EXPECT_FALSE(std::filesystem::exists(file));

    EngineReadiness row;
    row.id = EngineId::codex;
    remember_options(*app, EngineId::codex, advertised, &row);
    ASSERT_EQ(engine_state().engines.copy().size(), 1u);
    EXPECT_TRUE(engine_state().engines.copy()[0].capabilities);

    logs->clear();
    catalog_invalidate(*app, EngineId::codex, "default", "sign-in finished");
    const auto lines = logs->take_messages();
    EXPECT_NE(std::ranges::find(lines, "agents: codex (default) catalog unknown — sign-in finished"), lines.end());
}

TEST(ReadinessWords, SummariseARow) {
    EngineReadiness claude;
    claude.id = EngineId::claude;
    claude.cli = engines::CliInfo{"/bin/claude", "1.0.0"};
    claude.bundled_cli = engines::BundledCli{"2.1.5"};
    claude.signed_in = engines::SignedIn{engines::SignedIn::State::yes, "claude.ai"};
    claude.adapter = engines::AdapterState{engines::AdapterState::Installed{"0.99.1", "/a/index.js"}};
    claude.node = engines::NodeInfo{"/bin/node", "v22.3.0", 22};
    claude.billing = engines::Billing::subscription;
    EXPECT_EQ(readiness_words(claude), "cli=1.0.0 runs=2.1.5 signed_in=yes(claude.ai) adapter=installed 0.99.1 "
                                       "node=v22.3.0 corvane_tools=unknown billing=Subscription");
    EngineReadiness codex;
    codex.id = EngineId::codex;
    codex.cli = engines::CliInfo{"/bin/codex", "0.5.1"};
    codex.adapter = engines::AdapterState{engines::AdapterState::Stale{"1.0.0", "1.11.0"}};
    codex.corvane_tools = engines::CorvaneTools{engines::CorvaneTools::State::not_configured, ""};
    codex.degraded_path = true;
    EXPECT_EQ(readiness_words(codex), "cli=0.5.1 runs=0.5.1 signed_in=unknown adapter=stale 1.0.0 (pinned 1.11.0) "
                                      "node=none corvane_tools=no billing=Unknown (login shell unavailable — default PATH)");
}

}  // namespace
}  // namespace corvane::agents
