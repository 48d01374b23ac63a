#pragma once

// The program's states the inbox helpers, the outbox posts and the flush
// meet: a runtime, the real sign-in state against the fake platform,
// machine presence with its shared client, and the agents state over a
// temporary data folder.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/runtime/state/state.h"
#include "agents/inbox/outbox.h"
#include "agents/inbox/report/report.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/fake_platform.h"
#include "support/tasks.h"
#include "support/core.h"

namespace corvane::agents::testing {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t owner = 7;
inline constexpr const char* machine_uid = "m-1";

inline std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

class InboxTest : public ::testing::Test {
protected:
    InboxTest() { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }

    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "app"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                     .store = [] { return auth::CredsStore::file; }});
        app_->manage<report::ReportState>();
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = machine_uid, .client = machine::shared_client(runtime).value()});
        app_->manage<AgentsState>(
            Stores{.data_dir = data_.path(),
                   .refresh = context_refresh::RefreshState::load(data_.path() / "agents" / "context_refresh.json"),
                   .outbox = outbox::Outbox::load(outbox_path())},
            StateDeps{.runtime = &runtime});
    }
    void TearDown() override { app_->state<rt::Runtime>().shutdown(); }

    [[nodiscard]] std::filesystem::path outbox_path() const { return data_.path() / "agents" / "pending_replies.json"; }
    auth::AuthState& auth() { return app_->state<auth::AuthState>(); }
    AgentsState& agents() { return app_->state<AgentsState>(); }
    void sign_in(std::uint64_t user = owner, std::string token = "t1") {
        auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", user}}});
    }
    // A refresh token on file, so that a 401 can be refreshed.
    void store_refresh_token() {
        ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r",
                                                                           .api_base = platform_.origin(),
                                                                           .email = "ada@example.com"}));
    }
    void refresh_to(std::string token) {
        platform_.reply("POST", "/api/refresh_token", 200, envelope(Json{{"access_token", std::move(token)}}));
    }
    [[nodiscard]] session::AgentProvenance source(std::uint64_t epoch = 3, std::uint64_t user = owner) const {
        return session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = user};
    }
    // A session of the index whose work carries `provenance`, started for
    // the chat invocation `invocation` when there is one.
    void known_session(std::string sid, std::optional<session::AgentProvenance> provenance,
                       std::optional<std::uint64_t> invocation = std::nullopt) {
        journal::IndexEntry entry;
        entry.sid = std::move(sid);
        entry.engine = "claude";
        entry.cwd = "/work/repo";
        entry.anchor = Json{{"kind", "discuss"}};
        entry.state = "exited";
        entry.started = 10;
        if (provenance) entry.agent_provenance = session::to_json(*provenance);
        entry.invocation = invocation;
        agents().index.with([&](journal::Index& index) { index.sessions.push_back(std::move(entry)); });
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(app_->state<rt::Runtime>(), std::move(task), std::chrono::seconds{20});
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }

    support::TempDir config_;
    support::TempDir data_;
    support::FakePlatform platform_;
    std::unique_ptr<framework::App> app_;
};

}  // namespace corvane::agents::testing
