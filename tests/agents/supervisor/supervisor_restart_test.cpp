// A restart of a session whose close hangs: the supervisor kills the whole
// process group after its (shortened) wait, then lets the next replan start
// the agent once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "agents/init/init.h"
#include "agents/session/lifecycle/session_lifecycle_fixture.h"
#include "agents/supervisor/state.h"
#include "agents/supervisor/stops.h"
#include "framework/app.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::session::testing {
namespace {

class SupervisorRestartTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
        app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
        state = &app->state<supervisor::SupervisorState>();
        state->restart_waits.close = 300ms;
    }
    void TearDown() override {
        app->state<rt::Runtime>().shutdown();
        LifecycleTest::TearDown();
    }

    support::AdapterScenario scenario{{}};
    std::unique_ptr<framework::App> app;
    supervisor::SupervisorState* state = nullptr;
};

TEST_F(SupervisorRestartTest, AHangingCloseLosesItsWholeGroupAndTheAgentIsStartedOnce) {
    auto session = make();
    // The shell ignores TERM and keeps a second sleeper in the group.
    auto live = opened(*session, wrapped(scenario, "trap '' TERM; sleep 60 &", "exec sleep 60"));
    const pid_t group = session->root_pid();
    ASSERT_GT(group, 0);
    state->lock()->restart_held.insert(7);

    supervisor::restart_session(*app, session, 7, 0);
    // This test process is the orphans' subreaper: reaping them while it
    // waits lets the supervisor see the group gone.
    ASSERT_TRUE(support::wait_until(
        [&] {
            static_cast<void>(agents::testing::group_empty(group));
            return state->lock()->restart_due.contains(7);
        },
        10s));
    EXPECT_FALSE(state->lock()->restart_held.contains(7));
    EXPECT_TRUE(agents::testing::group_gone(group));
    // The close the restart did not wait for ends too, once its group is gone.
    EXPECT_TRUE(support::wait_until([&] { return session->state() == State::exited; }, 10s));
    const auto said = messages();
    EXPECT_THAT(said, ::testing::Contains(::testing::HasSubstr("did not close in 0s — killing its process group")));
    EXPECT_THAT(said, ::testing::Not(::testing::Contains(::testing::HasSubstr("outlived SIGKILL"))));
}

}  // namespace
}  // namespace corvane::agents::session::testing
