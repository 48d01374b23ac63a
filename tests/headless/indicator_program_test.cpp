// The status files and the top-bar actions in the program assembled through
// its own setup, in a process started with --headless, on the fake platform
// and a manual clock: only the writer's own timer or an action can make it
// write again.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/indicator.h"
#include "machine/presence.h"
#include "realtime/realtime.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace corvane::headless::indicator {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
constexpr std::string_view agent_path = "/api/corvane/workspace/agent";
constexpr std::string_view signed_out_v2 =
    R"({"version":2,"at":1700000000,"generation":null,"connection":"needs-sign-in","agents":[]})";
constexpr std::string_view signed_out_v1 =
    R"({"version":1,"at":1700000000,"generation":null,"connection":"needs-sign-in","agents":[]})";

rt::asio::awaitable<std::expected<AgentActionResult, rt::SenderDropped>> answer_of(
    rt::OneshotReceiver<AgentActionResult> receiver) {
    co_return co_await receiver.receive();
}

class IndicatorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        runtime_env_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.clock = clock_.get();
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    // Tasks asleep on the manual clock are out of the runtime's reach: the
    // runtime stops first, then the clock lets them go, then the program goes.
    void TearDown() override {
        if (!program_) return;
        if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
        app_->state<rt::Runtime>().shutdown();
        clock_.reset();
        program_.reset();
    }

    [[nodiscard]] fs::path folder() const { return home_ / "run" / "my-corvane"; }
    [[nodiscard]] Json status() const {
        std::error_code error;
        if (!fs::exists(folder() / status_file, error)) return Json{};
        return Json::parse(support::read_file(folder() / status_file), nullptr, false);
    }
    // The writer's own pass is due only every 5 s of the manual clock: this
    // asks for one at each look.
    // Until the writer's first pass there is no file to read: a status that
    // is not yet an object has become nothing.
    [[nodiscard]] bool status_becomes(const std::function<bool(const Json&)>& done) {
        return support::pump_until([&] {
            wake(*app_);
            const auto now = status();
            return now.is_object() && done(now);
        });
    }
    std::uint64_t sign_in() {
        auth::set_session(*app_, auth::Session{.token = "t-1", .user = Json{{"id", 7}}});
        return app_->state<auth::AuthState>().generation();
    }
    // The test's thread is the GUI thread: the wait runs its loop.
    AgentActionResult act(AgentActionRequest request) {
        auto answer = support::start(app_->state<rt::Runtime>(), answer_of(controller(*app_)(std::move(request))));
        EXPECT_TRUE(support::pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        auto got = answer.get();
        EXPECT_TRUE(got.has_value());
        return got ? *got : AgentActionResult{"no answer"};
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }

    support::TempDir home_{"corvane-indicator"};
    support::ScopedEnv runtime_env_;
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

TEST_F(IndicatorProgram, SignedOutFilesAreRewrittenOnTheirTimerAndAfterEachActionUntilTheAgentSideStops) {
    // The legacy file is written after the other.
    ASSERT_TRUE(support::pump_until([&] { return fs::exists(folder() / legacy_status_file); }));
    EXPECT_EQ(support::read_file(folder() / status_file), signed_out_v2);
    EXPECT_EQ(support::read_file(folder() / legacy_status_file), signed_out_v1);
    EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);

    // Other tasks sleep on the same clock, so the steps stop at the first
    // pass the timer gave, not exactly on it.
    const auto seconds_of = [](std::chrono::system_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    };
    ASSERT_TRUE(support::pump_until([&] {
        if (status()["at"] != 1'700'000'000) return true;
        clock_->advance(1s);
        return false;
    }));
    EXPECT_GE(status()["at"].get<std::int64_t>(), 1'700'000'005);

    // With the monotonic clock standing still only the action can make the
    // writer write again, whatever its answer.
    const auto later = clock_->wall_now() + 3s;
    clock_->set_wall(later);
    EXPECT_EQ(act({.generation = 0, .group = 3, .agent = 5, .epoch = 2, .action = "Stop"}),
              std::string{unknown_action_text});
    ASSERT_TRUE(support::pump_until([&] { return status()["at"] == seconds_of(later); }));

    app_->state<agents::AgentsState>().stopping = true;
    wake(*app_);
    ASSERT_TRUE(support::pump_until([&] {
        return !fs::exists(folder() / status_file) && !fs::exists(folder() / legacy_status_file);
    }));
}

TEST_F(IndicatorProgram, AnActionIsCheckedAgainstThisSignInBeforeAnyLookup) {
    const auto generation = sign_in();
    struct Case {
        AgentActionRequest request;
        std::string_view answer;
    };
    const Case cases[] = {
        {{.generation = generation - 1, .group = 3, .agent = 5, .epoch = 2, .action = "start"}, sign_in_changed_text},
        {{.generation = generation, .group = 3, .agent = 5, .epoch = 2, .action = "restart"}, unknown_action_text},
        {{.generation = generation, .group = 3, .agent = 5, .epoch = 2, .action = "stop"}, not_assigned_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.action);
        EXPECT_EQ(act(c.request), std::string{c.answer});
    }
    EXPECT_TRUE(sent(agent_path).empty());
}

TEST_F(IndicatorProgram, AConnectedComputerListsItsAgentsAndChecksThemWithThePlatform) {
    platform_.respond("POST", std::string{heartbeat_path}, [](const support::RecordedRequest&) {
        return support::FakeReply{
            .body = R"({"status":true,"data":{"agents":[{"agent":5,"group":3,"ownership_epoch":2,"home":true}]}})"};
    });
    platform_.reply("GET", std::string{agent_path}, 503);
    const auto generation = sign_in();
    // The sign-in's wakes are gathered for a settle window that the standing
    // manual clock never ends: a beat-now stands for its end.
    machine::kick_now(*app_);
    // The owned-agents read tells start-up's neighbour the platform's name.
    agents::commands::account_neighbours(*app_).note_name(
        {.ownership_epoch = 2, .origin = platform_.origin(), .owner = 7, .group = 3, .agent = 5}, "Ada\tLovelace");
    ASSERT_TRUE(status_becomes([&](const Json& now) {
        return now["connection"] == "connected" && !now["agents"].empty();
    })) << status().dump();
    EXPECT_EQ(status().dump(),
              fmt::format(R"({{"version":2,"at":1700000000,"generation":{},"connection":"connected","agents":[)"
                          R"({{"id":5,"group":3,"epoch":2,"name":"AdaLovelace","state":"stopped","reason":null}}]}})",
                          generation));

    EXPECT_EQ(act({.generation = generation, .group = 3, .agent = 5, .epoch = 1, .action = "start"}),
              std::string{not_assigned_text});
    EXPECT_TRUE(sent(agent_path).empty());
    EXPECT_EQ(act({.generation = generation, .group = 3, .agent = 5, .epoch = 2, .action = "start"}),
              "Could not reach Corvane to check this agent’s settings. Retrying.");
    const auto lookups = sent(agent_path);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].target, std::string{agent_path} + "?group=3&id=5");
}

}  // namespace
}  // namespace corvane::headless::indicator
