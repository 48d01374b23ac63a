#pragma once

// The program's parts an account, binding or folder command needs, on the
// fake platform: the sign-in, machine presence's client, the agent side's
// state in a temporary data folder, and recording doubles of the
// neighbours that have not landed, each noting its call in `log`.

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/runtime/state/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

class AccountsFixture : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;
    static constexpr std::string_view list_path = "/api/corvane/workspace/agents";

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(),
                                     auth::AuthDeps{.runtime = &runtime, .clock = &clock, .client = std::move(*client),
                                                    .store = [] { return auth::CredsStore::file; }});
        app->manage<machine::MachineState>(
            machine::MachineDeps{.client = machine::shared_client(runtime).value(), .clock = &clock});
        app->manage<AgentsState>(Stores{.data_dir = data.path(), .home = data.path()},
                                 StateDeps{.runtime = &runtime, .clock = &clock});
        auto& neighbours = account_neighbours(*app);
        neighbours.on_readiness_changed = [this](framework::App&) { log.add("on_readiness_changed"); };
        neighbours.clear_page_refusal = [this](framework::App&, std::string_view reason) {
            log.add(fmt::format("clear_page_refusal {}", reason));
        };
        neighbours.release_for_accounts = [this](framework::App&, std::uint64_t agent) {
            log.add(fmt::format("release_for_accounts {}", agent));
        };
        neighbours.release_signed_out_naming = [this](framework::App&, std::string_view engine,
                                                      std::string_view account) {
            log.add(fmt::format("release_signed_out_naming {} {}", engine, account));
        };
        neighbours.invalidate_folders = [this](framework::App&, const std::vector<std::string>& keys) {
            log.add(fmt::format("invalidate_folders {}", fmt::join(keys, ",")));
        };
        neighbours.emit = [this](framework::App&, std::string event, Json payload) {
            log.add(fmt::format("emit {} {}", event, payload.dump()));
        };
        const auto fenced = neighbours.fenced;
        neighbours.fenced = [this, fenced](framework::App& app, const auth::AuthContext& context,
                                           const std::function<void()>& change) -> std::optional<std::string> {
            if (++fences == refuse_fence) return std::string{"sign-in changed — reload Agents and try again"};
            return fenced(app, context, change);
        };
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    auth::AuthState& auth() { return app->state<auth::AuthState>(); }
    AgentsState& agents() { return app->state<AgentsState>(); }
    void sign_in(std::string token = "tok") {
        auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", 7}}});
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(app->state<rt::Runtime>(), std::move(task));
    }
    static Json row(std::uint64_t id, Json extra = Json::object()) {
        Json out{{"id", id}, {"is_owner", true}, {"owner", {{"id", 7}}}, {"engine", "claude-agent"}};
        out.update(extra);
        return out;
    }
    static Json listing(Json rows) { return Json{{"status", true}, {"data", {{"agents", std::move(rows)}}}}; }
    // Every owned-agents read of the test answers `rows`.
    void owns(Json rows) {
        platform.set_default_reply(support::FakeReply{.status = 200, .body = listing(std::move(rows)).dump()});
    }
    // The calls logged since the last take.
    std::vector<std::string> take() {
        auto all = log.lines();
        std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end());
        taken = all.size();
        return out;
    }
    std::size_t asked() const {
        std::size_t count = 0;
        for (const auto& request : platform.requests()) count += request.path() == list_path ? 1 : 0;
        return count;
    }

    support::TempDir config_home;
    support::TempDir data;
    support::FakePlatform platform;
    support::CallLog log;
    std::size_t taken = 0;
    int fences = 0;
    int refuse_fence = 0;  // the fence call (from 1) that refuses; 0 for none
    std::unique_ptr<framework::App> app;
    // Goes before the runtime its sleepers run on.
    rt::ManualClock clock;
};

}  // namespace corvane::agents::commands
