// The agent side's other stop paths: a sign-out through auth::set_session,
// the emergency stop with or without a thread stuck holding the sessions,
// the quit hold, a transferred agent's stop, and every hook before the
// agents state exists. Real sleeping children in their own groups stand for
// adapters and sign-in children; the sign-out close is timed by a manual
// clock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/stop/stop.h"
#include "agents/runtime/stop/stop_fixture.h"
#include "agents/signin/login/logins.h"
#include "agents/supervisor/stops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "shutdown/shutdown.h"
#include "support/core.h"

namespace corvane::agents::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// Holds a lock of the agents state on a thread of its own until released,
// as a thread stuck inside a locked section would.
class StuckHolder {
public:
    template <typename Locked>
    explicit StuckHolder(Locked& locked)
        : thread_{[this, &locked] {
              locked.with([this](auto&) {
                  std::unique_lock lock{mutex_};
                  held_ = true;
                  changed_.notify_all();
                  changed_.wait(lock, [this] { return released_; });
              });
          }} {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [this] { return held_; });
    }
    ~StuckHolder() { release(); }
    void release() {
        {
            std::lock_guard lock{mutex_};
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

// A sign-out closes every live session, whatever it is anchored to, under
// the sign-out budget, kills them past it, and holds their final summaries
// for the sign-in that ended.
TEST_F(StopTest, ASignOutClosesOrKillsAndHoldsSummariesForThatSignIn) {
    using session::SessionAnchor;
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    const pid_t login = add_login_child(engines::EngineId::claude);
    auto hung = add_session("s1", std::nullopt, {.kind = SessionAnchor::Agent{.group = 1, .agent = 9}});
    ASSERT_NO_FATAL_FAILURE(open_hung(*hung));
    const pid_t hung_group = hung->root_pid();
    auto quiet = add_session("s2", std::nullopt, {.kind = SessionAnchor::Persona{.group = 1, .persona = "writer"}});
    auto done = add_session("s3", std::nullopt, {.kind = SessionAnchor::Agent{.group = 1, .agent = 9}});
    done->set_state(session::State::failed, "gone");
    auto own = add_session("s4");

    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    EXPECT_TRUE(group_gone(login));
    EXPECT_TRUE(logged("agents: closing 3 agent session(s) on sign-out"));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(4s);
    EXPECT_TRUE(testing::process_running(hung_group));
    EXPECT_FALSE(logged("agents: sign-out close budget exceeded; killing survivors"));
    clock.advance(1s);
    ASSERT_TRUE(support::wait_until([&] { return inbox_state->signed_out_summaries.copy().size() == 3; }));
    EXPECT_TRUE(group_gone(hung_group));
    EXPECT_TRUE(logged("agents: sign-out close budget exceeded; killing survivors"));
    for (const auto& held : inbox_state->signed_out_summaries.copy()) {
        EXPECT_EQ(held.sign_in, (inbox::SignInTag{.api_base = std::string{api_base}, .user_id = 7}));
        EXPECT_EQ(held.summary.state, session::State::exited);
        EXPECT_EQ(held.summary.stop, (session::StopFact{.reason = "auth", .value = std::nullopt}));
    }
    EXPECT_EQ(done->state(), session::State::failed);
    EXPECT_EQ(own->state(), session::State::exited);
}

TEST_F(StopTest, ASignOutWithNothingLiveStartsNoClose) {
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    for (const auto& line : logs.take_messages()) EXPECT_THAT(line, Not(::testing::StartsWith("agents: closing")));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_TRUE(inbox_state->signed_out_summaries.copy().empty());
}

// The quit's deadline meets an orderly shutdown stuck behind a thread that
// holds `sessions`: the emergency stop still kills the adapter groups and
// the sign-in children, and returns.
TEST_F(StopTest, TheEmergencyStopAtTheDeadlineNeverWaits) {
    connect_quit({.cleanup_deadline = 100ms, .wait_poll = 20ms});
    auto session = add_session("s1");
    const pid_t group = give_group(*session);
    const pid_t login = add_login_child(engines::EngineId::gemini);
    StuckHolder stuck{sessions->sessions};
    request(shutdown::ExitPlan::exit_with(0));

    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(logged("shutdown: cleanup deadline reached; stopping remaining agent processes"));
    EXPECT_TRUE(group_gone(group));
    EXPECT_TRUE(group_gone(login));
    stuck.release();
}

// Called directly: with `sessions` free only the sessions' groups go, so a
// group no session owns survives; held elsewhere, the record of live groups
// takes every one.
TEST_F(StopTest, TheEmergencyStopReachesSessionsEitherWay) {
    struct Case {
        const char* name;
        bool held;
    };
    for (const Case c : {Case{"free", false}, Case{"held", true}}) {
        SCOPED_TRACE(c.name);
        auto session = add_session(std::string{"s-"} + c.name);
        const pid_t group = give_group(*session);
        children.push_back(sleeper());
        const pid_t other = children.back().tree().group();
        const pid_t login = add_login_child(engines::EngineId::grok);
        std::optional<StuckHolder> stuck;
        if (c.held) stuck.emplace(sessions->sessions);

        emergency_stop(*app);
        EXPECT_TRUE(state->stopping.load());
        EXPECT_TRUE(group_gone(group));
        EXPECT_TRUE(group_gone(login));
        if (c.held) {
            EXPECT_TRUE(group_gone(other));
        } else {
            EXPECT_TRUE(testing::process_running(other));
        }
        EXPECT_FALSE(app->state<login::Logins>().take_login_child(engines::EngineId::grok));
    }
}

// Releasing a hold that was set re-drives every session (each asks its
// sink whether turns are held); setting it, or releasing none, does not.
TEST_F(StopTest, ReleasingAQuitHoldReDrivesTheSessions) {
    auto first = add_session("s1");
    auto second = add_session("s2");
    const auto asked = [&] {
        std::size_t count = 0;
        for (const auto& sink : sinks)
            for (const auto& op : sink->ops()) count += op == "turns_held";
        return count;
    };
    struct Step {
        bool hold;
        std::size_t asked_after;
    };
    const Step steps[] = {{false, 0}, {true, 0}, {true, 0}, {false, 2}, {false, 2}};
    for (const auto& step : steps) {
        set_quit_hold(*app, step.hold);
        EXPECT_EQ(app->state<StopFlags>().quit_hold.load(), step.hold);
        EXPECT_EQ(asked(), step.asked_after);
    }
}

// A transferred agent's bindings go at once. When their save fails the
// registry keeps the removal as unsaved, and the quit writes it, so the
// next start does not bring the bindings back.
TEST_F(StopTest, ATransferredAgentsBindingsStayRemovedAfterAFailedSaveAndAQuit) {
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    const auto origin = app->state<auth::AuthState>().context().value().api_base;
    const auto file = data / "agents" / "profiles.json";
    const auto agents_in = [](const profiles::Profiles& registry) {
        std::vector<std::uint64_t> out;
        for (const auto& binding : registry.agent_bindings) out.push_back(binding.agent);
        return out;
    };
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        for (const std::uint64_t agent : {3, 4})
            registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = 2, .origin = origin, .owner = 7,
                                                                     .group = 5, .agent = agent, .engine = "codex",
                                                                     .profile = "default"});
        EXPECT_TRUE(registry.save_live(file));
    });

    // A folder in the place of the save's temporary file fails the write.
    const auto obstacle = data / "agents" / "profiles.json.tmp";
    std::filesystem::create_directories(obstacle);
    supervisor::apply_stops(*app, {supervisor::StopRow{.reason = {.kind = supervisor::StopKind::transferred},
                                                       .sid = std::nullopt,
                                                       .restart = std::nullopt,
                                                       .ownership_epoch = 2,
                                                       .agent = 3}});
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        EXPECT_EQ(agents_in(registry), std::vector<std::uint64_t>{4});
        EXPECT_TRUE(registry.changed);
    });
    EXPECT_EQ(agents_in(profiles::Profiles::load(file)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_THAT(logged(), Contains(::testing::StartsWith("supervisor: bindings of agent 3 removed, not yet saved: ")));

    std::filesystem::remove(obstacle);
    shutdown(*app, {.kind = supervisor::StopKind::quit}, {.clock = &clock});
    EXPECT_EQ(agents_in(profiles::Profiles::load(file)), std::vector<std::uint64_t>{4});
    app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& registry) { EXPECT_FALSE(registry.changed); });
}

// Before start-up registers the agents state, every hook the quit and the
// sign-in call is a no-op.
TEST(StopHooks, DoNothingWithoutTheAgentsState) {
    auto made = framework::App::create({});
    ASSERT_TRUE(made);
    auto& app = **made;
    app.manage<auth::AuthState>(std::string{api_base});
    shutdown_on_quit(app, shutdown::StopReason::quit);
    EXPECT_FALSE(app_update_requeue(app));
    set_quit_hold(app, true);
    auth_changed(app, false);
    emergency_stop(app);
    EXPECT_EQ(app.try_state<AgentsState>(), nullptr);
}

}  // namespace
}  // namespace corvane::agents::testing
