// The startup screen's commands from real pages, through the program's own
// setup, access list and router.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/supervisor/state.h"
#include "app/setup.h"
#include "auth/state.h"
#include "shell_fixture.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

class StartupCommandsTest : public ShellCommandsTest {
protected:
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        params.api_base = platform_.origin();
        return params;
    }

    // Gives the text of a refused call. The check is not fatal, so a call that wrongly succeeded
    // is reported here and its value still goes on to the caller's comparison. A string comes back
    // bare, anything else as JSON text.
    static std::string error_of(const Report& report) {
        EXPECT_FALSE(report.ok) << report.value;
        return report.value.is_string() ? report.value.get<std::string>() : report.value.dump();
    }

    support::FakePlatform platform_;
};

TEST_F(StartupCommandsTest, TheMainWindowChoosesOnceAndEveryStartIsCheckedAgainstIt) {
    start();
    framework::Window& main = main_window();
    framework::Window& popout = open("session-1", "page.html");
    static_cast<void>(await("main", "ready"));
    static_cast<void>(await("session-1", "ready"));

    const auto main_only = "Use the main My Corvane window to choose startup agents.";
    // Nobody is signed in yet, but the popout is told about its window and the main page about the
    // sign-in: the window is checked first.
    EXPECT_EQ(error_of(call(popout, "agent_startup_state", Json::object())), main_only);
    EXPECT_EQ(error_of(call(popout, "agent_startup_choose", Json{{"generation", 0}, {"selected", {3}}})), main_only);
    EXPECT_EQ(error_of(call(main, "agent_startup_state", Json::object())), "sign in to choose or start an agent account");

    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "a-7", .user = Json{{"id", 7}}});
    const Report& state = call(main, "agent_startup_state", Json::object());
    ASSERT_TRUE(state.ok) << state.value;
    // Sign-in changes move the generation on; the screen sends back the one it read.
    const auto generation = state.value.at("generation").get<std::uint64_t>();
    EXPECT_EQ(state.value.dump(), fmt::format(R"({{"generation":{},"decided":false,"selected":[]}})", generation));
    {
        // Before a choice is made, a start is refused. The block lets go of the record before the
        // page sends its next command.
        auto record = agents::supervisor::lock(*app_);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)->check_start(5, false).error(), "Choose how to open My Corvane in the main window first.");
    }

    // An `of` of 0 stands for the generation just read.
    const auto choose = [&](Json selected, std::uint64_t of = 0) -> const Report& {
        return call(main, "agent_startup_choose", Json{{"generation", of == 0 ? generation : of}, {"selected", selected}});
    };
    EXPECT_EQ(error_of(choose(Json::array({3}), generation + 1)), "Your sign-in changed. Reload the startup screen.");
    EXPECT_EQ(error_of(choose(Json::array({0}))), "Invalid agent selection.");
    // 1001 copies of 4 would fold into one agent, as the doubled 5 does below, yet they are
    // refused: the length that counts is that of the list as sent.
    EXPECT_EQ(error_of(choose(Json(std::vector<int>(1001, 4)))), "Invalid agent selection.");
    // The refusals above did not use up the one choice. Duplicates are dropped and the ids sorted:
    // 5, 3, 5 becomes 3, 5.
    const Report& chosen = choose(Json::array({5, 3, 5}));
    ASSERT_TRUE(chosen.ok) << chosen.value;
    EXPECT_EQ(chosen.value.dump(), fmt::format(R"({{"generation":{},"decided":true,"selected":[3,5]}})", generation));
    EXPECT_EQ(error_of(choose(Json::array({4}))), "Startup was already completed in this app run.");

    auto record = agents::supervisor::lock(*app_);
    ASSERT_TRUE(record);
    EXPECT_TRUE((*record)->check_start(3, true));
    // Agent 4 was not chosen: it passes with false and is refused with true.
    EXPECT_TRUE((*record)->check_start(4, false));
    EXPECT_EQ((*record)->check_start(4, true).error(),
              "This agent is kept offline for this app run. Start it from Agents when you’re ready.");
}

}  // namespace
}  // namespace corvane::test
