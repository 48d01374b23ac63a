#pragma once

// The program assembled through its setup for the watch's tests: the fake
// platform as its platform, signed in, and an account connected here whose
// direct runs start the extension's stand-in on the published MCP SDK.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::watch::fixture {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view register_path = "/api/corvane/machine/register";
inline constexpr std::uint64_t owner = 42;
inline constexpr std::chrono::seconds task_limit{120};

// The program's start-up asks the session bus; without a private one GIO
// would autolaunch a bus of the machine's, which can hang the start-up's
// blocking work and so the program's end.
inline support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

class WatchProgram : public ::testing::Test {
protected:
    void SetUp() override {
        agents::testing::become_subreaper();
        support::use_private_homes(home_.path());
        std::filesystem::create_directories(data_);
        support::write_file(data_ / "machine_uid", "uid-1");
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        auto params = corvane::test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.capture = [shell = support::node_shell(home_.path())] { return shell; };
        program_ = std::make_unique<corvane::test::Program>(
            corvane::test::ProgramOptions{.asset_root = std::string{corvane::test::e2e_pages}}, std::move(params));
        static_cast<void>(support::connect_google_account(data_, local_, platform_.origin(), owner,
                                                          std::string("k\0y", 3), std::string{support::sample_token},
                                                          support::KeyIn::direct_copy));
        auth::set_session(app(), auth::Session{.token = "t-1", .user = Json{{"id", owner}}});
        ASSERT_TRUE(support::pump_until([&] { return !sent(register_path).empty(); }));
    }
    void TearDown() override {
        for (const auto& start : scenario_.starts())
            EXPECT_TRUE(agents::testing::group_gone(start["pid"].get<pid_t>()));
        program_.reset();
    }

    framework::App& app() { return program_->app(); }
    auth::AuthContext context() { return app().state<auth::AuthState>().context().value(); }

    // Runs the task on the program's runtime while the main loop turns.
    template <typename T>
    T finish(boost::asio::awaitable<T> task) {
        auto done = support::start(app().state<rt::Runtime>(), std::move(task));
        if (!support::pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 task_limit))
            throw std::runtime_error("the task did not finish");
        return done.get();
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::vector<std::string> bodies(std::string_view path) const {
        std::vector<std::string> out;
        for (const auto& request : sent(path)) out.push_back(request.body);
        return out;
    }
    // The tools called, each as its name and arguments.
    [[nodiscard]] std::vector<std::string> tools() const { return scenario_.tool_calls(); }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir home_{"corvane-watch"};
    std::filesystem::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    corvane::test::OpenedPages opened_;
    support::GoogleScenario scenario_{home_.path()};
    std::unique_ptr<corvane::test::Program> program_;
};

}  // namespace corvane::agents::watch::fixture
