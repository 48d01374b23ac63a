#pragma once

// A web-view sink in an application with the agents and sign-in states, its
// events recorded, and live sessions started over the scripted adapter.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char* api = "https://corvane.test";
// A node adapter under the sanitizers on a loaded machine can take seconds
// to answer; a start that fails here fails the test, so the budget is wide.
inline constexpr auto initialize_budget = std::chrono::seconds{30};

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class WebViewSinkTest : public ::testing::Test {
protected:
    WebViewSinkTest() { support::use_private_homes(home_.path()); }

    void SetUp() override {
        agents::testing::become_subreaper();
        logs.clear();
        auto created = framework::App::create(app_config());
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        app_->manage<auth::AuthState>(std::string{api});
        app_->manage<AgentsState>(
            Stores{.data_dir = data_dir(),
                   .refresh = context_refresh::RefreshState::load(data_dir() / "agents" / "context_refresh.json"),
                   .outbox = outbox::Outbox::load(data_dir() / "agents" / "pending_replies.json")},
            StateDeps{.runtime = &runtime()});
    }

    void TearDown() override {
        for (auto& session : sessions_) support::run_task(runtime(), session->close(), 20s);
        runtime().shutdown();
    }

    // The application's configuration; a page test gives its own.
    virtual framework::AppConfig app_config() { return {}; }

    [[nodiscard]] std::filesystem::path data_dir() const { return home_.path() / "data"; }
    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    auth::AuthState& auth() { return app_->state<auth::AuthState>(); }

    void sign_in(std::uint64_t user) {
        auth::set_session(auth(), auth::Session{.token = "t" + std::to_string(user), .user = {{"id", user}}});
    }

    // A sink whose events are recorded; `setup`'s data folder and emitter
    // are filled in when empty.
    std::shared_ptr<WebViewSink> sink(SinkSetup setup = {}) {
        if (setup.data_dir.empty()) setup.data_dir = data_dir();
        if (!setup.emit)
            setup.emit = [this](const std::string& event, const Json& payload) -> std::expected<void, std::string> {
                std::lock_guard lock{mutex_};
                events_.emplace_back(event, payload);
                return {};
            };
        return std::make_shared<WebViewSink>(*app_, std::move(setup));
    }

    // A session over the scripted adapter, running with `sink`.
    std::shared_ptr<session::Session> start(std::shared_ptr<WebViewSink> with, session::SessionAnchor anchor = {},
                                            std::optional<session::AgentProvenance> provenance = std::nullopt,
                                            std::string sid = "s1", std::optional<std::uint64_t> invocation = {}) {
        session::StartSpec spec;
        spec.invocation = invocation;
        spec.sid = std::move(sid);
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = repo_.path();
        spec.anchor = std::move(anchor);
        spec.agent_provenance = std::move(provenance);
        auto argv = scenario_.argv();
        spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                      .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = repo_.path()};
        spec.budgets.commands = 100ms;
        spec.budgets.connection.initialize = initialize_budget;
        spec.budgets.connection.close = 500ms;
        spec.runtime = &runtime();
        auto started = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), with)), 30s);
        if (!started) throw std::runtime_error("start failed: " + started.error().text());
        sessions_.push_back(*started);
        return *started;
    }

    // The "agent:update" payloads recorded so far.
    std::vector<Json> updates() {
        std::lock_guard lock{mutex_};
        std::vector<Json> out;
        for (const auto& [event, payload] : events_)
            if (event == "agent:update") out.push_back(payload);
        return out;
    }
    // Updates whose kind is `kind`.
    std::vector<Json> updates_of(std::string_view kind) {
        std::vector<Json> out;
        for (auto& update : updates())
            if (update.at("kind") == kind) out.push_back(std::move(update));
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::unique_ptr<framework::App> app_;

private:
    support::TempDir home_{"corvane-sink"};
    support::GitRepo repo_;
    support::AdapterScenario scenario_{
        {{"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})}}};
    std::vector<std::shared_ptr<session::Session>> sessions_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;  // guarded by mutex_
};

}  // namespace corvane::agents::commands::testing
