// Engine sign-in bookkeeping: attempts by generation, their states and
// children, and the kill that ends every sign-in, with real sleeping
// children in their own groups.

#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "agents/connection/process/process.h"
#include "agents/signin/login/logins.h"
#include "rt/clock.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using engines::EngineId;

process::OwnedChild sleeper() {
    process::Command command{.program = "/bin/sleep", .args = {"300"}, .stdin_mode = process::Stdio::null};
    auto child = process::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

login::LoginState state(std::string reason) { return login::LoginState::failed(std::move(reason)); }

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override { testing::become_subreaper(); }

    rt::ManualClock clock;
    login::Logins agents{clock, false};
};

TEST_F(LoginTest, AttemptsTakeRisingGenerationsAndExpire) {
    const auto first = agents.login_begin(EngineId::claude);
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(agents.login_is_live(EngineId::claude));
    clock.advance(299s);
    EXPECT_TRUE(agents.login_is_live(EngineId::claude));
    clock.advance(1s);
    EXPECT_FALSE(agents.login_is_live(EngineId::claude));
    // Expired, yet still the current attempt until replaced.
    EXPECT_TRUE(agents.login_is_mine(EngineId::claude, first));

    const auto second = agents.login_begin(EngineId::claude);
    EXPECT_GT(second, first);
    EXPECT_FALSE(agents.login_is_mine(EngineId::claude, first));
    agents.login_end(EngineId::claude, first);
    EXPECT_TRUE(agents.login_is_mine(EngineId::claude, second));
    agents.login_end(EngineId::claude, second);
    EXPECT_FALSE(agents.login_is_mine(EngineId::claude, second));

    login::Logins headless{clock, true};
    static_cast<void>(headless.login_begin(EngineId::codex));
    clock.advance(599s);
    EXPECT_TRUE(headless.login_is_live(EngineId::codex));
    clock.advance(1s);
    EXPECT_FALSE(headless.login_is_live(EngineId::codex));
}

TEST_F(LoginTest, AStaleAttemptChangesNothing) {
    const auto old = agents.login_begin(EngineId::codex);
    const auto current = agents.login_begin(EngineId::codex);
    agents.register_login_child(EngineId::codex, pid_t{4242});
    agents.set_login_state(EngineId::codex, state("device_code"));

    EXPECT_FALSE(agents.finish_current_login(EngineId::codex, old, state("done")));
    EXPECT_FALSE(agents.register_current_login_child(EngineId::codex, old, pid_t{5151}));
    EXPECT_TRUE(agents.login_is_mine(EngineId::codex, current));
    EXPECT_EQ(agents.login_state_of(EngineId::codex), state("device_code"));
    auto child = agents.take_login_child(EngineId::codex);
    ASSERT_TRUE(child);
    EXPECT_EQ(std::get<pid_t>(*child), 4242);

    EXPECT_TRUE(agents.register_current_login_child(EngineId::codex, current, pid_t{6161}));
    EXPECT_TRUE(agents.finish_current_login(EngineId::codex, current, state("done")));
    EXPECT_FALSE(agents.login_is_mine(EngineId::codex, current));
    EXPECT_FALSE(agents.take_login_child(EngineId::codex));
    EXPECT_EQ(agents.login_state_of(EngineId::codex), state("done"));
    agents.set_login_state(EngineId::codex, std::nullopt);
    EXPECT_FALSE(agents.login_state_of(EngineId::codex));
}

TEST_F(LoginTest, CancelTakesEverythingOfTheEngine) {
    EXPECT_FALSE(agents.cancel_login(EngineId::grok));
    EXPECT_FALSE(agents.login_state_of(EngineId::grok));

    const auto attempt = agents.login_begin(EngineId::grok);
    agents.register_login_child(EngineId::grok, pid_t{777});
    agents.set_login_state(EngineId::grok, state("waiting_browser"));
    auto child = agents.cancel_login(EngineId::grok);
    ASSERT_TRUE(child);
    EXPECT_EQ(std::get<pid_t>(*child), 777);
    EXPECT_FALSE(agents.login_is_mine(EngineId::grok, attempt));
    EXPECT_FALSE(agents.login_state_of(EngineId::grok));
    // A child started after the cancel is not taken in.
    EXPECT_FALSE(agents.register_current_login_child(EngineId::grok, attempt, pid_t{778}));
    EXPECT_FALSE(agents.take_login_child(EngineId::grok));
}

TEST_F(LoginTest, KillEndsEverySignInButAFreshAttempt) {
    auto group_child = sleeper();
    auto tree_child = sleeper();
    const auto claude = agents.login_begin(EngineId::claude);
    agents.register_login_child(EngineId::claude, group_child.tree().group());
    const auto codex = agents.login_begin(EngineId::codex);
    agents.register_login_child(EngineId::codex, tree_child.tree());
    const auto gemini = agents.login_begin(EngineId::gemini);
    agents.set_login_state(EngineId::gemini, state("needs_code"));
    // Begun, nothing started or reported yet.
    const auto grok = agents.login_begin(EngineId::grok);

    agents.kill_login_children();

    EXPECT_TRUE(testing::group_gone(group_child.tree().group()));
    EXPECT_TRUE(testing::group_gone(tree_child.tree().group()));
    EXPECT_FALSE(agents.login_is_mine(EngineId::claude, claude));
    EXPECT_FALSE(agents.login_is_mine(EngineId::codex, codex));
    EXPECT_FALSE(agents.login_is_mine(EngineId::gemini, gemini));
    EXPECT_FALSE(agents.login_state_of(EngineId::gemini));
    EXPECT_TRUE(agents.login_is_mine(EngineId::grok, grok));
    EXPECT_FALSE(agents.take_login_child(EngineId::claude));
    EXPECT_FALSE(agents.take_login_child(EngineId::codex));
}

}  // namespace
}  // namespace corvane::agents
