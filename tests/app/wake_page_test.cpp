// What a real page of the program hears when the supervisor wakes agents:
// the platform's policy rows arrive in a heartbeat reply on the fake
// platform, the person's startup choice comes from the main page, and time
// moves on the manual clock the program's setup was given.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/supervisor/state.h"
#include "app/setup.h"
#include "auth/state.h"
#include "machine/presence.h"
#include "realtime/realtime.h"
#include "rt/clock.h"
#include "shell_fixture.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class WakePageTest : public ShellCommandsTest {
protected:
    app::SetupParams params() override {
        platform_.accept_websocket("/ws/realtime/");
        platform_.reply("POST", "/api/corvane/machine/register", 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        auto params = ShellCommandsTest::params();
        params.api_base = platform_.origin();
        params.clock = clock_.get();
        return params;
    }
    // Tasks asleep on the manual clock are out of the runtime's reach: the
    // runtime stops first, then the clock lets them go, then the program.
    void TearDown() override {
        if (program_ == nullptr) return;
        if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
        app_->state<rt::Runtime>().shutdown();
        clock_.reset();
        program_.reset();
    }

    [[nodiscard]] bool sent(std::string_view path) const {
        for (const auto& request : platform_.requests())
            if (request.path() == path) return true;
        return false;
    }
    // Until resource protection has logged its configured mode.
    [[nodiscard]] bool resources_configured() {
        return support::pump_until([&] {
            for (auto& line : logs_.take_messages()) seen_.push_back(std::move(line));
            return std::ranges::any_of(seen_, [](const std::string& line) {
                return line.starts_with("resources: ") && line.find(" mode, ") != std::string::npos;
            });
        });
    }

    support::FakePlatform platform_;
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::vector<std::string> seen_;
};

TEST_F(WakePageTest, ThreeStartableAgentsWithTwoSlotsWakeOneAtATime) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    main.evaluate_script("testListen('agent:wake')");
    ASSERT_TRUE(await("main", "listen:agent:wake").ok);

    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "w-7", .user = Json{{"id", 7}}});
    const Report& state = call(main, "agent_startup_state", Json::object());
    ASSERT_TRUE(state.ok) << state.value;
    const Report& chosen =
        call(main, "agent_startup_choose", Json{{"generation", state.value.at("generation")}, {"selected", {1, 2, 3}}});
    ASSERT_TRUE(chosen.ok) << chosen.value;

    // Resource protection sets the start limit from this computer's
    // processors once it is configured; two slots whatever the computer.
    ASSERT_TRUE(resources_configured());
    {
        auto record = agents::supervisor::lock(*app_);
        ASSERT_TRUE(record);
        (*record)->start_limit = 2;
    }
    ASSERT_TRUE(support::pump_until([&] { return sent("/api/corvane/machine/register"); }));
    platform_.reply("POST", "/api/corvane/machine/heartbeat", 200,
                    Json{{"status", true},
                         {"data",
                          {{"agents", Json::array({
                                          Json{{"agent", 1}, {"group", 4}, {"session_policy", "on_demand"}, {"wake", {11}}},
                                          Json{{"agent", 2}, {"group", 4}, {"session_policy", "on_demand"}, {"wake", {12, 13}}},
                                          Json{{"agent", 3}, {"group", 4}, {"session_policy", "on_demand"}, {"wake", {14}}},
                                      })}}}}
                        .dump());
    machine::kick_now(*app_);

    const Report& first = await("main", "event:agent:wake");
    EXPECT_EQ(first.value.at("payload").dump(),
              R"({"agents":[{"agent":1,"group":4,"ownership_epoch":0,"requests":[11]}],"start_concurrency":2})");

    // The deferred replan wakes the second 10 s later; the third waits for a
    // free slot. Should the deferred replan not be asleep yet, the next
    // step's replan wakes the same agent.
    const auto second = [&] { return find("main", "event:agent:wake", 1) != nullptr; };
    for (int step = 0; step < 6 && !second(); ++step) {
        clock_->advance(10s);
        static_cast<void>(support::pump_until(second, 5s));
    }
    ASSERT_TRUE(second());
    EXPECT_EQ(find("main", "event:agent:wake", 1)->value.at("payload").dump(),
              R"({"agents":[{"agent":2,"group":4,"ownership_epoch":0,"requests":[12,13]}],"start_concurrency":2})");
    auto record = agents::supervisor::lock(*app_);
    ASSERT_TRUE(record);
    EXPECT_FALSE((*record)->wakes.contains(3));
}

}  // namespace
}  // namespace corvane::test
