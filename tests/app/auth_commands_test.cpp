// The sign-in commands through the program's own access list and router,
// from a real page, against the fake platform.

#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "shell_fixture.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

// Commands are called from a real page and their reports compared with the session held in the
// app's auth state, which the tests also set directly to skip a real sign-in. start() must run
// first, since it creates the app and fills state_, and each test waits for the page's "ready"
// before calling anything. The events a page hears are reports too, found by window label and
// name.
class AuthCommandsTest : public ShellCommandsTest {
protected:
    // The default program, on the fake platform.
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        // Only the address changes; everything else stays as the base fixture sets it up.
        params.api_base = platform_.origin();
        return params;
    }
    void start() {
        ShellCommandsTest::start();
        // state_ stays null when the base start made no app.
        if (app_ != nullptr) state_ = &app_->state<auth::AuthState>();
    }

    support::FakePlatform platform_;
    auth::AuthState* state_ = nullptr;
};

TEST_F(AuthCommandsTest, StatusAndTokenFollowTheSession) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));

    const Report& out = call(main, "auth_status", Json::object());
    ASSERT_TRUE(out.ok) << out.value;
    // Signed out, user is an explicit null and not a missing key, as the exact text shows.
    EXPECT_EQ(out.value.dump(), R"({"signed_in":false,"user":null,"api_base":")" + platform_.origin() + R"("})");
    const Report& no_token = call(main, "auth_get_token", Json::object());
    EXPECT_TRUE(no_token.ok);
    // Having no token is a successful answer of null, not an error.
    EXPECT_EQ(no_token.value, nullptr);

    const Json user = Json::parse(R"({"id":7,"email":"ada@example.com","nested":{"b":1,"a":2}})");
    auth::set_session(*state_, auth::Session{.token = "a-7", .user = user});
    const Report& in = call(main, "auth_status", Json::object());
    // The user object must come back whole, nested part included, because the text is compared
    // with user.dump().
    EXPECT_EQ(in.value.dump(),
              R"({"signed_in":true,"user":)" + user.dump() + R"(,"api_base":")" + platform_.origin() + R"("})");
    EXPECT_EQ(call(main, "auth_get_token", Json::object()).value, "a-7");

    // A string for fresh is refused while the arguments are read. Leaving fresh out, as the next
    // call does, is accepted and answers null.
    const Report& refused = call(main, "auth_begin_sign_in", Json{{"fresh", "yes"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.value.get<std::string>(), ::testing::HasSubstr("invalid type"));
    const Report& again = call(main, "auth_begin_sign_in", Json::object());
    EXPECT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, nullptr);
}

TEST_F(AuthCommandsTest, SignOutAnnouncesItOnlyToWindowsAllowedToListen) {
    start();
    framework::Window& main = main_window();
    framework::Window& stranger = open("agent-view-1", "page.html");
    static_cast<void>(await("main", "ready"));
    static_cast<void>(await("agent-view-1", "ready"));
    main.evaluate_script("testListen('auth:changed')");
    stranger.evaluate_script("testListen('auth:changed')");
    EXPECT_TRUE(await("main", "listen:auth:changed").ok);
    // The second window's page loads the same way, but its listen request itself is refused.
    EXPECT_FALSE(await("agent-view-1", "listen:auth:changed").ok);

    // Setting the session is enough to send the event, with the new token as its payload.
    auth::set_session(*state_, auth::Session{.token = "a-1", .user = Json{{"id", 1}}});
    EXPECT_EQ(await("main", "event:auth:changed").value.at("payload"), "a-1");

    // The page bridge reloads a page whose person signed out, which may come
    // before the answer: the page learns from the event, not the answer.
    main.evaluate_script(R"(testCalls([["auth_sign_out", {}]]))");
    // The index counts from zero, so 1 waits for the second such event; the first carried "a-1". A
    // null payload means signed out.
    EXPECT_EQ(await("main", "event:auth:changed", 1).value.at("payload"), nullptr);
    // A second "ready" shows the page has reloaded, so the next call is made from the new page.
    // Signing out again with no session left still succeeds.
    static_cast<void>(await("main", "ready", 1));
    const Report& second = call(main, "auth_sign_out", Json::object());
    EXPECT_TRUE(second.ok) << second.value;
    EXPECT_EQ(state_->current_token(), std::nullopt);
    // The stranger's page got nothing, though it asked.
    EXPECT_EQ(find("agent-view-1", "event:auth:changed"), nullptr);
}

TEST_F(AuthCommandsTest, ACredentialsFileThatStaysKeepsThePersonSignedIn) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    auth::set_session(*state_, auth::Session{.token = "a-1", .user = nullptr});
    // A non-empty folder where the file should be cannot be removed, even by root.
    const auto file = auth::credentials_file_now();
    ASSERT_TRUE(file);
    // This makes a folder at the file's own path with "stuck" inside it, so removing the path
    // fails.
    std::filesystem::create_directories(*file / "stuck");

    const Report& out = call(main, "auth_sign_out", Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "My Corvane could not remove its saved sign-in file. Try signing out again.");
    // The failed removal leaves the session untouched: status still says signed in and the token
    // is still "a-1", so the person can try again.
    EXPECT_EQ(call(main, "auth_status", Json::object()).value.at("signed_in"), true);
    EXPECT_EQ(state_->current_token(), "a-1");
}

TEST_F(AuthCommandsTest, RefreshWithNothingStoredAnswersTheRefreshFailure) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    // No session was set and nothing was saved, so the command fails with the refresh's own
    // message as its value.
    const Report& out = call(main, "auth_refresh", Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "no stored credentials");
}

}  // namespace
}  // namespace corvane::test
