#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/sign_in.h"
#include "fixture.h"
#include "support/tasks.h"

namespace corvane::auth::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view sign_in_refresh_path = "/api/refresh_token";

std::string token_reply(std::string_view access) {
    return Json{{"status", true}, {"data", {{"access_token", access}}}}.dump();
}

class SignInTest : public AuthFixture {
protected:
    std::string begin(bool fresh = false) {
        auto result = support::run_task(runtime, begin_sign_in(*state, fresh));
        return result ? "ok" : result.error();
    }
    std::string page() const { return "browser " + sign_in_page(state->api_base()); }
    std::vector<std::string> pages() {
        std::vector<std::string> found;
        for (auto& entry : recorder.take())
            if (entry.starts_with("browser ")) found.push_back(std::move(entry));
        return found;
    }
};

TEST_F(SignInTest, TheSignInPageIsOnTheApiOrigin) {
    EXPECT_EQ(sign_in_page("https://api.example.com"),
              "https://api.example.com/auth?redirect=%2Fworkspaces%2Fdesktop-auth.html");
}

TEST_F(SignInTest, AnExistingSignInIsAnnouncedAgainUnlessFreshIsAsked) {
    set_session(*state, Session{.token = "a1", .user = Json{{"id", 1}}});
    recorder.take();

    EXPECT_EQ(begin(), "ok");
    EXPECT_THAT(recorder.take(), ElementsAre("auth:changed \"a1\""));
    EXPECT_FALSE(state->sign_in_link_expected());

    EXPECT_EQ(begin(/*fresh=*/true), "ok");
    EXPECT_THAT(pages(), ElementsAre(page()));
    EXPECT_EQ(state->current_token(), "a1");
    EXPECT_TRUE(state->sign_in_link_expected());
}

TEST_F(SignInTest, StoredCredentialsAreTriedBeforeThePage) {
    store("r");
    platform.reply("POST", std::string{sign_in_refresh_path}, 200, token_reply("a-restored"));
    EXPECT_EQ(begin(), "ok");
    EXPECT_EQ(state->current_token(), "a-restored");
    EXPECT_THAT(pages(), IsEmpty());
    EXPECT_FALSE(state->sign_in_link_expected());
}

TEST_F(SignInTest, RefusedCredentialsOpenThePage) {
    store("r");
    platform.reply("POST", std::string{sign_in_refresh_path}, 401, R"({"error":"expired"})");
    EXPECT_EQ(begin(), "ok");
    EXPECT_THAT(pages(), ElementsAre(page()));
    EXPECT_EQ(on_disk(), std::nullopt);
}

TEST_F(SignInTest, AnUnreachablePlatformIsReportedAndOpensNoPage) {
    const std::string closed = [] {
        support::FakePlatform gone;
        return gone.origin();
    }();
    make_state(closed);
    store("r");
    const std::string answer = begin();
    EXPECT_TRUE(answer.starts_with("offline: could not reach " + closed + " (refresh request failed: ")) << answer;
    EXPECT_TRUE(answer.ends_with(")")) << answer;
    EXPECT_THAT(pages(), IsEmpty());
    EXPECT_EQ(on_disk()->refresh_token, "r");
}

TEST_F(SignInTest, ThePageOpensAtMostOnceInFiveSeconds) {
    EXPECT_EQ(begin(), "ok");
    clock->advance(2s);
    EXPECT_EQ(begin(), "ok");
    EXPECT_THAT(pages(), ElementsAre(page()));
    clock->advance(4s);  // 6 s after the first
    EXPECT_EQ(begin(), "ok");
    EXPECT_THAT(pages(), ElementsAre(page()));
}

TEST_F(SignInTest, APageThatCouldNotOpenIsTriedAgainAtOnce) {
    refuse_browser = true;
    EXPECT_EQ(begin(), "My Corvane is running headless, so it opens no browser.");
    EXPECT_FALSE(state->sign_in_link_expected());
    refuse_browser = false;
    clock->advance(1s);
    EXPECT_EQ(begin(), "ok");
    EXPECT_THAT(pages(), ElementsAre(page(), page()));
}

TEST_F(SignInTest, ABegunSignInExpectsItsLinkForTenMinutes) {
    EXPECT_EQ(begin(), "ok");
    clock->advance(sign_in_link_window);
    EXPECT_TRUE(state->sign_in_link_expected());
    clock->advance(1s);
    EXPECT_FALSE(state->sign_in_link_expected());

    EXPECT_EQ(begin(/*fresh=*/true), "ok");
    state->end_pending_sign_in();
    EXPECT_FALSE(state->sign_in_link_expected());
}

TEST(SystemBrowser, OnlyAbsoluteHttpAddressesWithAHostAreOpened) {
    for (const std::string_view url :
         {"file:///etc/passwd", "javascript:alert(1)", "/auth", "https://", "https://host/a\nb", "http://host/\x7f",
          "https://host/\xc2\x85", "mailto:a@b.c", "ftp://host/"}) {
        SCOPED_TRACE(url);
        const auto opened = open_in_system_browser(url);
        ASSERT_FALSE(opened);
        EXPECT_EQ(to_message(opened.error()), "only HTTP(S) browser links are supported");
    }
}

TEST(RestoreRetryDelay, DoublesFromFiveSecondsUpToAMinute) {
    const std::vector<std::pair<std::uint32_t, int>> cases = {
        {0, 5}, {1, 10}, {2, 20}, {3, 40}, {4, 60}, {5, 60}, {16, 60}, {17, 60}, {UINT32_MAX, 60}};
    for (const auto& [attempt, seconds] : cases) EXPECT_EQ(restore_retry_delay(attempt).count(), seconds) << attempt;
}

class RestoreTest : public AuthFixture {
protected:
    std::future<void> start_restore(std::chrono::milliseconds watch_after = 50ms) {
        return support::start(runtime, restore(*state, RestoreOptions{.watch_after = watch_after}));
    }
    // Waits for the retry to sleep, checks how long, and lets it wake.
    void expect_sleep_then_wake(std::chrono::seconds expected) {
        ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
        EXPECT_EQ(*clock->next_wake() - clock->monotonic_now(), expected);
        clock->advance(expected);
    }
};

TEST_F(RestoreTest, NothingStoredWaitsForASignIn) {
    auto done = start_restore();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(wait_logged(
        "auth: no usable stored session (keychain empty, read denied, or another origin's credentials) — waiting "
        "for sign-in"));
    // Both lines of this restore, in order (other tests' lines may precede them).
    const auto restoring = std::find(seen_logs.begin(), seen_logs.end(), "auth: restoring session from keychain…");
    EXPECT_LT(restoring - seen_logs.begin(), static_cast<std::ptrdiff_t>(seen_logs.size()) - 1);
    EXPECT_THAT(recorder.take(), ElementsAre("headless_sign_in"));
    EXPECT_TRUE(refresh_requests().empty());
}

TEST_F(RestoreTest, TheSignInOfAnEarlierRunComesBackWithoutTheBrowser) {
    store("r-earlier");
    make_state(platform.origin());  // a new run: only the file remains
    platform.reply("POST", std::string{sign_in_refresh_path}, 200, token_reply("a-restored"));
    auto done = start_restore();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(refresh_requests().size(), 1u);
    EXPECT_EQ(refresh_requests()[0].body, R"({"refresh_token":"r-earlier"})");
    EXPECT_EQ(state->current_token(), "a-restored");
    EXPECT_TRUE(wait_logged("auth: session restored from keychain"));
    EXPECT_THAT(recorder.take(), Not(Contains(::testing::StartsWith("browser "))));
}

TEST_F(RestoreTest, AnUnreachablePlatformIsRetriedWithBackOffAndLoggedOncePerText) {
    store("r");
    for (int i = 0; i < 5; ++i) platform.reply("POST", std::string{sign_in_refresh_path}, 502, "");
    platform.reply("POST", std::string{sign_in_refresh_path}, 503, "");
    platform.reply("POST", std::string{sign_in_refresh_path}, 200, token_reply(token_with(Json{{"exp", 4'000'000'000}})));
    // The watch waits longer than any loaded machine takes to read the store.
    auto done = start_restore(10min);

    for (const auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) expect_sleep_then_wake(wait);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refresh_requests().size(), 7u);
    EXPECT_TRUE(wait_logged("auth: session restored from keychain after a retry"));
    const auto failures = std::count_if(seen_logs.begin(), seen_logs.end(),
                                        [](const std::string& line) { return line.starts_with("auth: startup restore failed: "); });
    EXPECT_EQ(failures, 2);  // one for the 502s, one for the 503
    EXPECT_THAT(seen_logs, Not(Contains("auth: session restored from keychain")));
    // The watch saw its answer in time.
    EXPECT_THAT(seen_logs, Not(Contains(::testing::StartsWith("auth: keychain read still outstanding"))));
}

TEST_F(RestoreTest, TheRetryStopsWhenSomeoneSignedInMeanwhile) {
    store("r");
    platform.reply("POST", std::string{sign_in_refresh_path}, 502, "");
    auto done = start_restore();
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    set_session(*state, Session{.token = "a", .user = nullptr});
    clock->advance(5s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refresh_requests().size(), 1u);
}

TEST_F(RestoreTest, TheRetryStopsWhenTheCredentialsWereDeleted) {
    store("r");
    platform.reply("POST", std::string{sign_in_refresh_path}, 502, "");
    auto done = start_restore();
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    ASSERT_TRUE(delete_stored(state->creds()));
    clock->advance(5s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refresh_requests().size(), 1u);
    EXPECT_FALSE(state->current_session());
}

TEST(BrowserLaunchEnv, ABusyGuiThreadGivesNothing) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "env-test"}};
    // Nothing iterates the main context here, so the job never runs.
    EXPECT_THAT(support::run_task(runtime, browser_launch_env()), IsEmpty());
}

}  // namespace
}  // namespace corvane::auth::test
