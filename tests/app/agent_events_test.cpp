// What the agent side publishes reaches a real page through the program's
// own access list: the engine rows after a readiness refresh.

#include <atomic>
#include <future>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/runtime/readiness/refresh.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/state/task_group.h"
#include "app/setup.h"
#include "rt/spawn.h"
#include "shell_fixture.h"
#include "support/display.h"

namespace corvane::test {
namespace {

class AgentEventsTest : public ShellCommandsTest {
protected:
    ~AgentEventsTest() override { release_capture(); }

    // No engine programs on the captured path, so every check answers at
    // once; the start-up pass's refresh waits in the capture until the page
    // listens.
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        params.capture = [captured = captured_, shell = bare_shell(home_.path())] {
            captured.wait();
            return shell;
        };
        params.refresh.probe_usage = [this](framework::App&) { ++usage_asks_; };
        return params;
    }
    void release_capture() {
        if (!released_) release_.set_value();
        released_ = true;
    }

    // Runs one refresh on the runtime while the page's events are pumped.
    void refresh() {
        std::atomic<bool> done{false};
        agents::task_group(app_->state<rt::Runtime>())
            .spawn("refresh", [](framework::App& app, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
                static_cast<void>(co_await agents::refresh_engines(app, agents::gate::Pass{}));
                done = true;
            }(*app_, done));
        ASSERT_TRUE(support::pump_until([&] { return done.load(); }));
    }
    std::size_t events() const {
        return static_cast<std::size_t>(std::ranges::count_if(
            reports_, [](const Report& report) { return report.name == "event:agent:engines"; }));
    }

    std::atomic<int> usage_asks_{0};
    std::promise<void> release_;
    std::shared_future<void> captured_ = release_.get_future().share();
    bool released_ = false;
};

TEST_F(AgentEventsTest, AGatedRefreshPublishesEveryRowOnce) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    main.evaluate_script("testListen('agent:engines')");
    ASSERT_TRUE(await("main", "listen:agent:engines").ok);

    // The start-up pass's refresh.
    release_capture();
    const Report& rows = await("main", "event:agent:engines");
    ASSERT_TRUE(rows.value.at("payload").is_array()) << rows.value;
    ASSERT_EQ(rows.value.at("payload").size(), agents::engines::engine_count);
    EXPECT_EQ(rows.value.at("payload")[0].at("id"), "claude-agent");
    ASSERT_TRUE(support::pump_until([&] { return usage_asks_.load() >= 1; }));
    // The page bridge's prime reads the engines too, asking for usage when
    // its read finds nothing to check.
    await_agents_primed(main);
    const int asked = usage_asks_.load();

    // Within the interval nothing is checked again and nothing published,
    // but a usage probe is still asked for. A page call after the refresh
    // comes back behind any event sent before it.
    refresh();
    main.evaluate_script("testListen('agent:other')");
    static_cast<void>(await("main", "listen:agent:other"));
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(usage_asks_.load(), asked + 1);
}

}  // namespace
}  // namespace corvane::test
