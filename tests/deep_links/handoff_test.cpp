/*
 * Follows sign-in codes from the links of a launch to the signed-in state. take_links sorts the
 * links and offers codes to the inbox, and the hand_off task takes them out one by one and
 * exchanges them with the platform. A test decides what is queued by choosing whether links or
 * task come first. Log lines serve as the signal that the task has got somewhere, and recorded
 * requests show which codes were really sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/stored.h"
#include "fixture.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "support/tasks.h"

namespace corvane::deep_links::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Compared with whole log messages, so these must match the logged text exactly.
constexpr std::string_view signed_in_line = "auth: signed in through the browser handoff";
constexpr std::string_view failed_line = "auth: handoff exchange failed; retry sign-in";
constexpr std::string_view unexpected_line = "auth: unexpected sign-in link ignored";
constexpr std::string_view unavailable_line = "auth: callback inbox is unavailable; retry sign-in";

std::vector<std::string> links(std::initializer_list<std::string_view> codes) {
    std::vector<std::string> out;
    // Codes go in unescaped, so they must not hold characters that a query would need encoded.
    for (const auto code : codes) out.push_back("corvane://auth?code=" + std::string{code});
    return out;
}

class HandOffTest : public SignInFixture {
protected:
    void start_task() {
        rt::tasks_of<deep_links::CallbackInbox>(runtime).spawn("test.hand_off", hand_off(*inbox, *state));
    }
    Forward take(const std::vector<std::string>& urls) { return take_links(*inbox, *state, urls); }
};

TEST_F(HandOffTest, ABegunSignInSignsInOnceWhateverTheRepeats) {
    platform.reply("POST", std::string{exchange_path}, 200, package_reply("access-1", "refresh-1"));
    state->note_sign_in_begun();
    // The task is not running yet, so all three copies meet in the inbox: one is queued and the
    // other two are dropped as repeats.
    EXPECT_EQ(take(links({"c1", "c1"})), Forward::yes);
    EXPECT_EQ(take(links({"c1"})), Forward::yes);
    start_task();
    ASSERT_TRUE(wait_logged(signed_in_line));

    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"code":"c1"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(state->current_token(), "access-1");
    EXPECT_EQ(auth::read_stored(auth::CredsStore::file),
              (auth::StoredCreds{.refresh_token = "refresh-1", .api_base = platform.origin(), .email = "ada@example.com"}));
    EXPECT_FALSE(state->sign_in_link_expected());

    // The sign-in is over: the browser opening the link again signs in nobody.
    EXPECT_EQ(take(links({"c1"})), Forward::yes);
    // Counted without waiting, which works because take_links logs the refusal before it returns.
    EXPECT_EQ(count_logged(unexpected_line), 1u);
    EXPECT_EQ(exchanges().size(), 1u);
    EXPECT_EQ(sign_in_events(), 1u);
}

TEST_F(HandOffTest, TheNinthWaitingCodeIsRefusedAndOnlyTheFirstSignsIn) {
    // A default reply would let further exchanges succeed too, so a second sign-in would show up
    // in the counts.
    platform.set_default_reply(support::FakeReply{.status = 200, .body = package_reply("access", "refresh")});
    state->note_sign_in_begun();
    // With no task to empty it, the inbox fills at eight codes and c9 is turned away, which is
    // logged once.
    EXPECT_EQ(take(links({"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"})), Forward::yes);
    EXPECT_EQ(count_logged(unavailable_line), 1u);

    start_task();
    // c1 signs in and ends the pending sign-in, so the other seven queued codes, c2 to c8, are
    // logged as unexpected and not sent.
    ASSERT_TRUE(wait_logged(unexpected_line, 7));
    EXPECT_EQ(count_logged(signed_in_line), 1u);
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":"c1"})");
    EXPECT_EQ(sign_in_events(), 1u);
}

TEST_F(HandOffTest, WithNothingPendingALinkOnlyComesForward) {
    start_task();
    EXPECT_EQ(take(links({"never-asked"})), Forward::yes);
    EXPECT_EQ(count_logged(unexpected_line), 1u);
    // One link with the app's own scheme is enough to bring the window forward; the next line has
    // none and gets no.
    EXPECT_EQ(take({"corvane://elsewhere", "https://example.com/"}), Forward::yes);
    EXPECT_EQ(take({"https://example.com/", "mailto:a@example.com"}), Forward::no);
    EXPECT_EQ(take({"corvane://auth?code=a&b=c"}), Forward::yes);
    EXPECT_EQ(count_logged("auth: malformed deep link ignored"), 1u);

    // A sign-in begun more than ten minutes ago waits for no link either.
    state->note_sign_in_begun();
    clock->advance(auth::sign_in_link_window + 1s);
    EXPECT_EQ(take(links({"too-late"})), Forward::yes);
    // Counts run over the whole test: one from the first link and one from this late one.
    EXPECT_EQ(count_logged(unexpected_line), 2u);

    // Neither code was kept: a fresh sign-in exchanges only its own.
    platform.reply("POST", std::string{exchange_path}, 200, package_reply("access", "refresh"));
    state->note_sign_in_begun();
    EXPECT_EQ(take(links({"fresh"})), Forward::yes);
    ASSERT_TRUE(wait_logged(signed_in_line));
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":"fresh"})");
}

TEST_F(HandOffTest, FailedExchangesChangeNothingAndTheNextCodeStillSignsIn) {
    struct Refusal {
        int status;
        std::string body;
    };
    // Each row fails for its own reason: a false status, an HTTP error around a good body, a body
    // that is not JSON, a missing refresh token, and no data at all.
    const Refusal refusals[] = {
        {200, R"({"status":false,"error":"code already used"})"},
        {500, R"({"status":true,"data":{"access_token":"a","refresh_token":"r"}})"},
        {200, "<html>not json</html>"},
        {200, R"({"status":true,"data":{"access_token":"a"}})"},
        {200, R"({"status":true})"},
    };
    // Replies are used up in order, so c1 to c5 meet the refusals and c6 meets the success queued
    // after them.
    for (const auto& refusal : refusals) platform.reply("POST", std::string{exchange_path}, refusal.status, refusal.body);
    // No status member at all: still a success.
    platform.reply("POST", std::string{exchange_path}, 200,
                   R"({"data":{"access_token":"access-6","refresh_token":"refresh-6"}})");
    state->note_sign_in_begun();
    start_task();
    EXPECT_EQ(take(links({"c1", "c2", "c3", "c4", "c5", "c6"})), Forward::yes);

    ASSERT_TRUE(wait_logged(signed_in_line));
    // A failed exchange leaves the sign-in pending, which is why five failures can be followed by
    // a success.
    EXPECT_EQ(count_logged(failed_line), std::size(refusals));
    EXPECT_EQ(exchanges().size(), 6u);
    EXPECT_EQ(sign_in_events(), 1u);
    EXPECT_EQ(state->current_token(), "access-6");
    EXPECT_EQ(auth::read_stored(auth::CredsStore::file)->refresh_token, "refresh-6");
}

TEST_F(HandOffTest, ARepeatCountsForThreeHundredSeconds) {
    // The first exchange has to fail, or the sign-in would be over and the later links would be
    // refused as unexpected instead of being judged as repeats.
    platform.reply("POST", std::string{exchange_path}, 502, "{}");
    platform.reply("POST", std::string{exchange_path}, 200, package_reply("access", "refresh"));
    state->note_sign_in_begun();
    start_task();
    EXPECT_EQ(take(links({"same"})), Forward::yes);
    ASSERT_TRUE(wait_logged(failed_line));

    clock->advance(repeat_window - 1s);
    EXPECT_EQ(take(links({"same"})), Forward::yes);
    // The offer one second earlier was a repeat and did not renew the entry: age is counted from
    // the first offer, which is now exactly repeat_window old.
    clock->advance(1s);
    EXPECT_EQ(take(links({"same"})), Forward::yes);
    ASSERT_TRUE(wait_logged(signed_in_line));
    // The middle one was a repeat; the last had aged out and was exchanged.
    EXPECT_EQ(exchanges().size(), 2u);
}

TEST(CallbackInbox, ForgetsTheOldestOfSixtyFiveDigests) {
    rt::ManualClock clock;
    CallbackInbox inbox{clock};
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "inbox-test"}};
    // Each code is taken at once, so only the digests decide what is queued.
    for (int i = 0; i < 65; ++i) {
        ASSERT_EQ(inbox.offer("code-" + std::to_string(i)), CallbackInbox::Offer::queued);
        // Taking the code keeps the queue from filling at eight, and the clock stands still, so no
        // digest ages out.
        ASSERT_TRUE(support::run_task(runtime, inbox.next()));
    }
    EXPECT_EQ(inbox.offer("code-64"), CallbackInbox::Offer::repeat);
    EXPECT_EQ(inbox.offer("code-1"), CallbackInbox::Offer::repeat);
    // Asked last on purpose. The inbox remembers 64 digests, so code-0 fell out when code-64 came
    // in; queueing it again adds a digest, which would push out code-1 before it was checked.
    EXPECT_EQ(inbox.offer("code-0"), CallbackInbox::Offer::queued);
}

}  // namespace
}  // namespace corvane::deep_links::test
