// A Google helper's Gemini session started in the program as it assembles
// itself: the signed-in fake platform answers the agent's settings (its
// Google accounts) and the grant, the accounts are connected here with their
// keys in a real keyring on a private bus, and the engine's protocol side is
// the scripted adapter behind an Antigravity program on the captured path,
// whose transcript shows the servers the session got.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/broker/take_over.h"
#include "agents/connection/process/process.h"
#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/entry/start_entry.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/startup_commands.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/keyring.h"
#include "support/tasks.h"

namespace corvane::agents::google {
namespace {

using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);
// The engine's tool configuration runs this executable as the broker's
// client, as it runs the program; that run ends here.
[[maybe_unused]] const bool broker_client = (broker::take_over_if_broker(), true);

constexpr std::uint64_t owner = 7;
constexpr std::string_view work_local = "0123456789abcdef0123456789abcdef";
constexpr std::string_view home_local = "fedcba9876543210fedcba9876543210";

class GeminiStart : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        std::filesystem::create_symlink(support::node22(), bin_ / "node");
        support::GoogleScenario{home_.path()}.set(Json{{"tools", Json::object()}});
        // The platform's tool server of the grant, which the session's own
        // tool server reaches.
        const auto listening = tools_.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(listening);
        tools_url_ = Json::parse(*listening).at("url").get<std::string>();
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
        params.capture = [env] { return env; };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        auth::set_session(app(), auth::Session{.token = "tok", .user = {{"id", owner}}});
        // The person answered the startup screen, choosing agent 9.
        const auto state = support::run_task(app().state<rt::Runtime>(),
                                             supervisor::agent_startup_state(app(), "main"), std::chrono::seconds(20));
        ASSERT_TRUE(state) << state.error();
        const auto chosen = support::run_task(
            app().state<rt::Runtime>(),
            supervisor::agent_startup_choose(app(), "main", state->at("generation").get<std::uint64_t>(), {9}),
            std::chrono::seconds(20));
        ASSERT_TRUE(chosen) << chosen.error();
    }
    void TearDown() override {
        Keychain keys;
        for (const auto local : {work_local, home_local}) static_cast<void>(keys.remove(local));
        program_.reset();
        for (const pid_t group : process::recorded_groups()) EXPECT_NE(::kill(-group, 0), 0);
    }
    framework::App& app() { return program_->app(); }
    std::filesystem::path data() { return app().state<AgentsState>().data_dir(); }

    // Antigravity's CLI on the captured path, its "acp" the scripted adapter.
    void gemini_adapter(const support::AdapterScenario& scenario) {
        std::string exec = "exec";
        for (const auto& word : scenario.argv()) exec += " '" + word + "'";
        support::write_script(bin_ / "agy", "[ \"$1\" = --version ] && { echo 'agy 1.4.0'; exit 0; }\n"
                                            "[ \"$1\" = acp ] && " + exec + "\nexit 1\n");
    }

    // Agent 9 of workspace 5, a Gemini helper with these account rows, on
    // the engine's shared account.
    void helper(Json accounts) {
        const Json doc{{"id", 9},
                       {"is_owner", true},
                       {"owner", {{"id", owner}}},
                       {"engine", "gemini"},
                       {"ownership_epoch", 2},
                       {"workspace", {{"id", 5}}},
                       // Gemini's shared account reports no billing mode.
                       {"allow_paid_usage", true},
                       {"google_accounts", std::move(accounts)}};
        platform_.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
        const Json grant{{"ownership_epoch", 2},
                         {"token", "grant-token"},
                         {"group", {{"name", "g5"}}},
                         {"actions", Json::array({"read"})},
                         {"server", {{"url", tools_url_}}}};
        platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                        Json{{"status", true}, {"data", grant}}.dump());
        app().state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            profiles::AgentBinding binding;
            binding.set_key(
                {.ownership_epoch = 2, .origin = platform_.origin(), .owner = owner, .group = 5, .agent = 9});
            binding.engine = "gemini";
            binding.profile = "default";
            registry.agent_bindings.push_back(std::move(binding));
        });
    }

    // The "mcpServers" of the session's own conversation.
    static Json servers_sent(const support::AdapterScenario& scenario, const std::string& cwd) {
        for (const auto& message : scenario.transcript())
            if (message.value("received", "") == "session/new" && message.at("params").value("cwd", "") == cwd)
                return message.at("params").at("mcpServers");
        return nullptr;
    }

    // The tools the adapter listed from the named server's last run.
    static Json tools_listed(const support::AdapterScenario& scenario, const std::string& name) {
        Json out;
        for (const auto& message : scenario.transcript())
            if (message.value("mcp", "") == name) out = message.contains("tools") ? message["tools"] : message;
        return out;
    }

    Json entry(std::string_view name, std::string_view local) {
        return Json{{"name", name},
                    {"command", (bin_ / "node").string()},
                    {"args", Json::array({(data() / "google/accounts" / local / "dist/index.js").string()})},
                    {"env", Json::array({{{"name", "GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE"}, {"value", "true"}},
                                         {{"name", "WORKSPACE_FEATURE_OVERRIDES"}, {"value", default_switch_list()}},
                                         {{"name", "BROWSER"}, {"value", "www-browser"}}})}};
    }

    support::TempDir home_{"gemini-start"};
    support::TempDir bin_{"corvane-bin"};
    support::FakePlatform platform_;
    support::Child tools_{support::ChildOptions{
        .argv = {support::node22().string(), (support::source_dir() / "tests/peers/mcp-platform.mjs").string(),
                 "grant-token"}}};
    std::string tools_url_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(GeminiStart, AHelpersSessionGetsOneServerPerUsableAccountAfterItsOwn) {
    struct Case {
        const char* name;
        bool home_key;  // the second account's key is in the keychain
    };
    // Keyless first: a start puts a key it finds into the account's copy.
    const Case cases[] = {{"the second without its key", false}, {"two ready accounts", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto origin = platform_.origin();
        const auto work = support::connect_google_account(data(), std::string{work_local}, origin, owner);
        static_cast<void>(support::connect_google_account(data(), std::string{home_local}, origin, owner));
        if (!c.home_key) {
            Keychain keys;
            ASSERT_TRUE(keys.remove(home_local));
        }
        // As an engine does, the new session starts every server it is given.
        support::AdapterScenario scenario{Json{{"sessions", {"acp-1"}}, {"mcp", true}}};
        gemini_adapter(scenario);
        helper(Json::array({{{"local", work_local}, {"name", "Work"}, {"id", 3}, {"state", "ready"}},
                            {{"local", home_local}, {"name", "Home"}, {"id", 4}, {"state", "ready"}}}));

        commands::StartRequest request;
        request.engine = "gemini";
        request.profile = "default";
        request.automatic = true;
        request.ownership_epoch = 2;
        request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        // The start hands work to the main loop, which keeps running.
        auto starting = support::start(app().state<rt::Runtime>(),
                                       commands::start_session(app(), std::move(request), commands::StartSeed{}));
        ASSERT_TRUE(support::pump_until(
            [&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        const auto started = starting.get();
        ASSERT_TRUE(started) << started.error();
        ASSERT_EQ(started->state, session::State::waiting) << started->detail.value_or("");

        const auto sent = servers_sent(scenario, started->cwd);
        ASSERT_TRUE(sent.is_array()) << sent.dump();
        std::vector<Json> expected{entry("Work", work_local)};
        if (c.home_key) expected.push_back(entry("Home", home_local));
        // The program's own server comes first, the accounts' after it.
        ASSERT_GT(sent.size(), expected.size()) << sent.dump();
        const auto own = sent.size() - expected.size();
        EXPECT_EQ(sent.front().value("name", ""), "corvane");
        for (std::size_t i = 0; i < own; ++i) EXPECT_NE(sent[i].value("command", ""), (bin_ / "node").string());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[own + i], expected[i]) << sent.dump();
        // Each entry runs the extension from its copy, its write tools off.
        for (const auto& server : expected) {
            const auto name = server.at("name").get<std::string>();
            const auto run = tools_listed(scenario, name);
            ASSERT_TRUE(run.is_array()) << name << ": " << run.dump();
            EXPECT_NE(std::ranges::find(run, Json("gmail_get")), run.end()) << run.dump();
            EXPECT_EQ(std::ranges::find(run, Json("gmail_send")), run.end()) << run.dump();
        }
        EXPECT_EQ(recorded(data(), home_local, SignIn::needs_sign_in), !c.home_key);
        EXPECT_TRUE(recorded(data(), work_local, SignIn::ready));
        // The extension finds the key in its copy.
        EXPECT_EQ(support::read_file(*account_dir(data(), work_local) / std::string{key_file_name}), work.key);

        for (auto& [sid, live] : app().state<SessionsState>().sessions.copy())
            support::run_task(app().state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
    }
}

}  // namespace
}  // namespace corvane::agents::google
