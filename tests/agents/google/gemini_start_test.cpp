// A Google helper's Gemini session started over the whole launch pipeline:
// the signed-in fake platform answers the agent's settings (its Google
// accounts) and the grant, the accounts are connected here with their keys
// in a real keyring on a private bus, and the engine's protocol side is the
// scripted adapter, whose transcript shows the servers the session got.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "agents/launch/checks/start_seed.h"
#include "agents/launch/entry/start_entry.h"
#include "agents/launch/spawn/prepared_session_fixture.h"
#include "agents/launch/start_request.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/google_account.h"
#include "support/keyring.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

constexpr std::uint64_t owner = 7;
constexpr std::string_view work_local = "0123456789abcdef0123456789abcdef";
constexpr std::string_view home_local = "fedcba9876543210fedcba9876543210";

class GeminiStart : public PreparedSessionTest {
protected:
    void TearDown() override {
        google::Keychain keys;
        for (const auto local : {work_local, home_local}) static_cast<void>(keys.remove(local));
        PreparedSessionTest::TearDown();
    }

    // Antigravity's CLI on the private PATH, its "acp" the scripted adapter.
    void gemini_adapter(const support::AdapterScenario& scenario) {
        std::string exec = "exec";
        for (const auto& word : scenario.argv()) exec += " '" + word + "'";
        program("agy", "[ \"$1\" = --version ] && { echo 'agy 1.4.0'; exit 0; }\n[ \"$1\" = acp ] && " + exec +
                           "\nexit 1\n");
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
                       {"google_accounts", std::move(accounts)}};
        platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        app->state<AgentsState>().profiles.with([&](profiles::Profiles& registry) {
            profiles::AgentBinding binding;
            binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = owner, .group = 5, .agent = 9});
            binding.engine = "gemini";
            binding.profile = "default";
            registry.agent_bindings.push_back(std::move(binding));
        });
    }

    // The "mcpServers" of the session's own conversation.
    Json servers_sent(const support::AdapterScenario& scenario, const std::string& cwd) {
        for (const auto& message : scenario.transcript())
            if (message.value("received", "") == "session/new" && message.at("params").value("cwd", "") == cwd)
                return message.at("params").at("mcpServers");
        return nullptr;
    }

    Json entry(std::string_view name, std::string_view local) {
        const auto data = app->state<AgentsState>().data_dir();
        return Json{{"name", name},
                    {"command", (bin / "node").string()},
                    {"args", Json::array({(data / "google/accounts" / local / "dist/index.js").string()})},
                    {"env", Json::array({{{"name", "GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE"}, {"value", "true"}},
                                         {{"name", "WORKSPACE_FEATURE_OVERRIDES"},
                                          {"value", google::default_switch_list()}},
                                         {{"name", "BROWSER"}, {"value", "www-browser"}}})}};
    }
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
        const auto data = app->state<AgentsState>().data_dir();
        const auto origin = platform.origin();
        const auto work = support::connect_google_account(data, std::string{work_local}, origin, owner);
        static_cast<void>(support::connect_google_account(data, std::string{home_local}, origin, owner));
        if (!c.home_key) {
            google::Keychain keys;
            ASSERT_TRUE(keys.remove(home_local));
        }
        support::AdapterScenario scenario{adapter_ok()};
        gemini_adapter(scenario);
        helper(Json::array({{{"local", work_local}, {"name", "Work"}, {"id", 3}, {"state", "ready"}},
                            {{"local", home_local}, {"name", "Home"}, {"id", 4}, {"state", "ready"}}}));

        StartRequest request = agent_start();
        request.engine = "gemini";
        request.ownership_epoch = 2;
        const auto started = support::run_task(app->state<rt::Runtime>(), start_session(*app, std::move(request), StartSeed{}),
                                               std::chrono::seconds(60));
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
        for (std::size_t i = 0; i < own; ++i) EXPECT_NE(sent[i].value("command", ""), (bin / "node").string());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[own + i], expected[i]) << sent.dump();
        EXPECT_EQ(google::recorded(data, home_local, "needs_sign_in"), !c.home_key);
        EXPECT_TRUE(google::recorded(data, work_local, "ready"));
        // The extension finds the key in its copy.
        EXPECT_EQ(support::read_file(*google::account_dir(data, work_local) / std::string{google::key_file_name}),
                  work.key);

        close(live_session(started->sid));
    }
    EXPECT_TRUE(adapters_gone());
}

}  // namespace
}  // namespace corvane::agents::commands
