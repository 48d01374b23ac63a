// The relay of a running step to the platform, on a manual clock through a
// recording door: keep-alives in a silence, paced and cut text, the answer
// limit, tool calls after the buffered text, and a part the platform refuses.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/service.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::engine_step {
namespace {

using std::chrono::milliseconds;

// One thing the door was handed, either a part's JSON or "call " and a tool name, with the manual
// clock's time since the door was built.
struct Posted {
    std::string body;
    milliseconds at;
};

// Takes every part while `go` holds and answers calls with `answer`.
class RecordingDoor final : public Door {
public:
    explicit RecordingDoor(rt::Clock& clock) : clock_{clock}, start_{clock.monotonic_now()} {}

    // The body is recorded even when the answer is false, so a refused part still shows up in
    // posted(). The coroutine does not suspend while it holds the lock.
    boost::asio::awaitable<bool> part(Json body) override {
        std::lock_guard lock{mutex_};
        posted_.push_back({body.dump(), std::chrono::duration_cast<milliseconds>(clock_.monotonic_now() - start_)});
        co_return go_;
    }
    // Calls go into the same list as parts, which is how a test sees their order relative to the
    // text.
    boost::asio::awaitable<CallAnswer> call(const Call& call, std::chrono::steady_clock::time_point) override {
        std::lock_guard lock{mutex_};
        posted_.push_back({"call " + call.name, std::chrono::duration_cast<milliseconds>(clock_.monotonic_now() - start_)});
        co_return answer_;
    }

    // Hands out a copy, because the relay may add entries from a worker thread while the test is
    // reading.
    [[nodiscard]] std::vector<Posted> posted() const {
        std::lock_guard lock{mutex_};
        return posted_;
    }
    void refuse_parts() {
        std::lock_guard lock{mutex_};
        go_ = false;
    }

private:
    rt::Clock& clock_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;  // guarded by mutex_
    bool go_ = true;              // guarded by mutex_
    CallAnswer answer_{CallAnswer::Answer{"42", false}};
};

// Plays the running step for the relay: a test sends messages through sender_, moves clock_ by
// hand and reads what reached door_. The relay works on the fixture's own door, so a test has to
// call finish() before it returns.
class Relay : public ::testing::Test {
protected:
    Relay() {
        auto [sender, receiver] = msg_channel();
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
        // Taken before the relay starts, so that a stop at any later moment can be seen through
        // it.
        watch_.emplace(stop_.take_watch());
    }

    void start(std::uint64_t answer_max = 1000) {
        outcome_ = support::start(runtime_, drive(door_, *receiver_, stop_, clock_.monotonic_now() + std::chrono::seconds{60},
                                                  answer_max, clock_));
    }
    // Waits until the relay sleeps, then moves the clock to its wake time.
    void next_wake(milliseconds expected_in) {
        // Moving the clock before the relay sleeps would make it measure its pause from the later
        // time, and the expected wait would no longer hold.
        ASSERT_TRUE(support::wait_until([&] { return clock_.sleepers() > 0; }));
        const auto wake = *clock_.next_wake();
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(wake - clock_.monotonic_now()), expected_in);
        clock_.advance(wake - clock_.monotonic_now());
    }
    // Needed after the clock moves, because the relay wakes and posts on a worker thread.
    void wait_posted(std::size_t count) {
        ASSERT_TRUE(support::wait_until([&] { return door_.posted().size() >= count; })) << door_.posted().size();
    }
    // The wait is in real time. Call it once per start(), since get() empties the future.
    Outcome finish() {
        EXPECT_EQ(outcome_.wait_for(std::chrono::seconds{10}), std::future_status::ready);
        return outcome_.get();
    }
    // Whether the relay stopped the run (only asked where it should have).
    [[nodiscard]] bool stop_requested() {
        // Uses the system clock, because a timeout on the manual clock would not run out unless
        // someone moved it.
        auto watched = support::run_task(runtime_, rt::timeout(wall_, std::chrono::seconds{5}, watch_->ready()));
        return watched.has_value();
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "test"}};
    rt::ManualClock clock_;
    rt::SystemClock wall_;
    RecordingDoor door_{clock_};
    StopSource stop_;
    std::optional<MsgSender> sender_;
    std::optional<MsgReceiver> receiver_;
    std::optional<rt::OneshotReceiver<std::monostate>> watch_;
    std::future<Outcome> outcome_;
};

TEST_F(Relay, KeepsASilentStepAlive) {
    start();
    next_wake(milliseconds{2000});
    wait_posted(1);
    next_wake(milliseconds{2000});
    wait_posted(2);
    // Sent with the clock at 4 seconds. The end part takes the next number after the two
    // keep-alives, so all parts share one count.
    sender_->send(Msg{Msg::End{Outcome{Outcome::Done{.stop = "end_turn"}}}});
    finish();
    const auto posted = door_.posted();
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[0].body, R"({"seq":1})");
    EXPECT_EQ(posted[0].at, milliseconds{2000});
    EXPECT_EQ(posted[1].body, R"({"seq":2})");
    EXPECT_EQ(posted[1].at, milliseconds{4000});
    EXPECT_EQ(posted[2].body, R"({"seq":3,"end":{"stop":"end_turn"}})");
}

TEST_F(Relay, SendsLargeTextAtOnceInPiecesAndTheRestSoonAfter) {
    // The answer limit has to be at least the 20,000 bytes sent below, or the relay would end the
    // step early.
    start(answer_max_limit);
    sender_->send(Msg{Msg::Part{std::string(20'000, 'a')}});
    wait_posted(1);
    // The first 16,384 bytes went out with the clock still at 0. The other 3,616 wait 400 ms, and
    // End is held back until they are posted, so the pause is what sends them.
    next_wake(milliseconds{400});
    wait_posted(2);
    sender_->send(Msg{Msg::End{Outcome::failed("quota")}});
    finish();
    const auto posted = door_.posted();
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[0].body.size(), Json({{"seq", 1}, {"text", std::string(16'384, 'a')}}).dump().size());
    EXPECT_EQ(posted[0].at, milliseconds{0});
    EXPECT_EQ(posted[1].body, Json({{"seq", 2}, {"text", std::string(3616, 'a')}}).dump());
    EXPECT_EQ(posted[1].at, milliseconds{400});
    EXPECT_EQ(posted[2].body, R"({"seq":3,"fail":"quota"})");
}

TEST_F(Relay, StopsAtTheAnswerLimitWithoutCuttingACharacter) {
    // Twelve characters, the 2nd and 8th two bytes wide: the first eight fill 10 bytes.
    const std::string answer = "a\xC3\xA9" "bcdef\xC3\xA9" "ghij";
    start(10);
    sender_->send(Msg{Msg::Part{answer}});
    // This outcome is queued behind the text that hits the limit, and the relay's own "max_tokens"
    // has to win over it.
    sender_->send(Msg{Msg::End{Outcome{Outcome::Cancelled{}}}});
    const auto outcome = finish();
    ASSERT_TRUE(std::holds_alternative<Outcome::Done>(outcome.value));
    EXPECT_EQ(std::get<Outcome::Done>(outcome.value).stop, "max_tokens");
    const auto posted = door_.posted();
    ASSERT_EQ(posted.size(), 2U);
    // The literal is split after \xA9 because the letters b to f would otherwise be read as more
    // hex digits.
    EXPECT_EQ(posted[0].body, Json({{"seq", 1}, {"text", "a\xC3\xA9" "bcdef\xC3\xA9"}}).dump());
    EXPECT_EQ(posted[1].body, R"({"seq":2,"end":{"stop":"max_tokens"}})");
    EXPECT_TRUE(stop_requested());
}

TEST_F(Relay, AToolCallFollowsTheBufferedText) {
    start();
    auto [answer, answered] = rt::oneshot<CallAnswer>();
    sender_->send(Msg{Msg::Part{"thinking"}});
    // The clock does not move in this test, so it is the call that pushes the waiting text out. A
    // call takes no sequence number: the end part below is 2.
    sender_->send(Msg{Msg::CallMsg{Call{"c1", "lookup", Json::object()},
                                   std::make_shared<rt::OneshotSender<CallAnswer>>(std::move(answer))}});
    const auto got = support::run_task(runtime_, answered.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<CallAnswer::Answer>(got->value).text, "42");
    sender_->send(Msg{Msg::End{Outcome{Outcome::Done{.stop = "end_turn"}}}});
    finish();
    const auto posted = door_.posted();
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[0].body, R"({"seq":1,"text":"thinking"})");
    EXPECT_EQ(posted[1].body, "call lookup");
    EXPECT_EQ(posted[2].body, R"({"seq":2,"end":{"stop":"end_turn"}})");
}

TEST_F(Relay, APartRefusedStopsTheStepWithoutAFinalPart) {
    // Set before the start so that the first keep-alive is already refused. The relay then ends as
    // cancelled, and the one entry recorded is that refused part.
    door_.refuse_parts();
    start();
    next_wake(milliseconds{2000});
    const auto outcome = finish();
    EXPECT_TRUE(std::holds_alternative<Outcome::Cancelled>(outcome.value));
    EXPECT_EQ(door_.posted().size(), 1U);
    EXPECT_TRUE(stop_requested());
}

TEST_F(Relay, ARunThatEndsWithoutReportingFailed) {
    start();
    // Closes the channel with no End sent, as a run that died would; the relay has to report the
    // failure itself.
    sender_.reset();
    finish();
    ASSERT_EQ(door_.posted().size(), 1U);
    EXPECT_EQ(door_.posted()[0].body, R"({"seq":1,"fail":"failed"})");
}

}  // namespace
}  // namespace corvane::agents::engine_step
