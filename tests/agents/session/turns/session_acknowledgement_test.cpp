// The pre-dispatch and turn acknowledgements on the scripted adapter: the
// private lane's answer, refusals and deferrals, and when the session gives
// up on a request the platform will not acknowledge.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/session/object/object.h"
#include "agents/session/turns/session_dispatch_fixture.h"
#include "agents/signin/local_secrets/scrubbed.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

// Scripts the platform's answers to acknowledgement requests and checks whether the session sends
// the prompt, keeps it queued or refuses it. Tests queue answers on the recording sink before they
// offer a prompt, wait with settle until an effect shows, then read the sink's records, the
// journal lines and the session's inner state. A deferred prompt is asked about again when the
// test calls retry_paced. The later tests share a fixture that moves the clock and re-drives one
// request, because giving up depends on both the number of failures and the time between them.
TEST_F(TurnDispatch, PrivateLaneAcknowledgementDecidesThePrompt) {
    start(Json::object(), lane);
    confirm_lane();
    // The answers are used in order, one per ask: the text goes to u-1, the busy failure to u-2,
    // and the refusal to the retry of u-2.
    sink->script([](RecordingSink::Script& s) {
        s.owner_pre_dispatch.push_back(std::optional<std::string>{"from the lane"});
        s.owner_pre_dispatch.push_back(std::unexpected(TurnAckFailure{.message = "lane busy"}));
        s.owner_pre_dispatch.push_back(std::unexpected(TurnAckFailure::refusal("lane gone")));
    });
    ASSERT_TRUE(Session::prompt_from(session, text("own words"), owner_input("u-1")));
    settle([&] { return prompts().size() == 1; });
    // The text from the lane replaces the words the prompt was offered with.
    EXPECT_EQ(prompts()[0].dump(), text("from the lane").dump());

    ASSERT_TRUE(Session::prompt_from(session, text("second"), owner_input("u-2")));
    settle([&] { return !queued().empty(); });
    // A plain failure puts the prompt back unchanged. Unlike a deferred request in the next test,
    // it leaves no turn_deferred line.
    EXPECT_EQ(queued(), (std::vector<std::string>{text("second").dump()}));
    EXPECT_TRUE(lines("turn_deferred").empty());

    Session::retry_paced(session, true);
    // The first turn's own completion, then the refusal's.
    settle([&] { return sink->owner_completions().size() == 2; });
    EXPECT_EQ(sink->owner_completions()[0].outcome.word(owner_completion_outcome_words), "completed");
    EXPECT_EQ(sink->owner_completions()[1],
              (OwnerCompletion{.outcome = OwnerCompletion::Outcome::not_dispatched, .text = local_secrets::scrubbed("lane gone"), .response = std::nullopt, .completed = false}));
    EXPECT_TRUE(queued().empty());
    // Still the one prompt from u-1: the refused one was dropped from the queue without reaching
    // the engine.
    EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(TurnDispatch, TurnAcknowledgementFailuresRefuseOrDefer) {
    start();
    sink->script([](RecordingSink::Script& s) {
        // Both answers are for request 2: the plain failure keeps it queued, then the refusal on
        // the retry removes it.
        s.turn_ack.push_back(std::unexpected(TurnAckFailure{.message = "try later"}));
        s.turn_ack.push_back(std::unexpected(TurnAckFailure::refusal("not yours")));
    });
    ASSERT_TRUE(Session::prompt_from(session, text("r2"), request(2)));
    settle([&] { return !lines("turn_deferred").empty(); });
    EXPECT_EQ(lines("turn_deferred")[0].payload.dump(), R"({"request":2,"reason":"try later"})");
    EXPECT_EQ(queued(), (std::vector<std::string>{text("r2").dump()}));

    Session::retry_paced(session, true);
    settle([&] { return !lines("turn_refused").empty(); });
    EXPECT_EQ(lines("turn_refused")[0].payload.dump(), R"({"request":2,"reason":"not yours"})");
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(prompts().empty());

    // Acknowledged: the turn carries its acknowledgement into the commit.
    sink->script([](RecordingSink::Script& s) { s.turn_ack.push_back(TurnAck{.prompt = std::nullopt, .request = 3, .turn = 11}); });
    ASSERT_TRUE(Session::prompt_from(session, text("r3"), request(3)));
    settle([&] { return prompts().size() == 1; });
    EXPECT_EQ(sink->receipts().back(), (RecordingSink::Receipt{request(3), "dispatched"}));
}

// Drives a single request, number 7, through repeated asks at chosen moments. A test scripts the
// failures first, then calls attempt once for each ask it wants.
class TurnAcknowledgement : public TurnDispatch {
protected:
    // Offers request 7 (first time) or re-drives it, at `at` after the start.
    void attempt(std::chrono::seconds at) {
        // at counts from start_at and not from the previous attempt, so the values in a test must
        // not go down. After attempt(10s), attempt(400s) moves the clock by 390 s.
        clock->advance(start_at + at - clock->monotonic_now());
        // Must be read before the offer or the retry, since either may ask at once and the wait
        // below looks for exactly one more.
        const auto asked = asks();
        if (!offered) {
            offered = true;
            ASSERT_TRUE(Session::prompt_from(session, text("r7"), request(7)));
        } else {
            Session::retry_paced(session, true);
        }
        settle([&] { return asks() == asked + 1; });
    }
    std::size_t asks() const {
        const auto ops = sink->ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "turn_ack"));
    }
    // Each ask uses up one queued failure. An ask made after they run out is acknowledged, which
    // the retry_after test relies on.
    void fail_with(TurnAckFailure failure, int times) {
        sink->script([&](RecordingSink::Script& s) {
            for (int i = 0; i < times; ++i) s.turn_ack.push_back(std::unexpected(failure));
        });
    }
    bool given_up() const { return !sink->given_up().empty(); }

    Instant start_at = clock->monotonic_now();
    // Has to be cleared when a test starts another session; otherwise attempt would re-drive a
    // request that the new session was never offered.
    bool offered = false;
};

TEST_F(TurnAcknowledgement, GivesUpAfterMoreThanTwentyCountedFailures) {
    start();
    fail_with(TurnAckFailure{.message = "busy"}, 21);
    // Failures 1 to 20 fall at 0 s to 19 s and leave the request queued; the 21st, at 20 s, ends
    // it. The whole run stays far below the 300 s limit of the next test, so the count alone
    // decides.
    for (int i = 0; i < 20; ++i) {
        attempt(std::chrono::seconds(i));
        ASSERT_FALSE(given_up()) << "failure " << i + 1;
        EXPECT_EQ(queued(), (std::vector<std::string>{text("r7").dump()}));
    }
    attempt(20s);
    ASSERT_TRUE(given_up());
    // The message of the failure is appended to the reason, and the sink and the journal get the
    // same text.
    const std::string reason = "Corvane did not accept this request after repeated tries: busy";
    EXPECT_EQ(sink->given_up()[0], std::pair(request(7), reason));
    EXPECT_EQ(lines("turn_refused")[0].payload.at("reason"), reason);
    // Twenty deferrals for the same cause: one journal line.
    EXPECT_EQ(lines("turn_deferred").size(), 1u);
    // Giving up must leave nothing behind for request 7, neither a queue entry nor a failure
    // count.
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue.empty());
        EXPECT_TRUE(in.admission_attempts.empty());
    });
    EXPECT_TRUE(prompts().empty());
}

TEST_F(TurnAcknowledgement, GivesUpByTimeSinceTheFirstCountedFailure) {
    struct Case {
        std::string name;
        TurnAckFailure failure;
        std::vector<std::chrono::seconds> failures;
        bool gives_up;
    };
    // The time runs from the first counted failure and the limit is inclusive: 300 - 0 gives up
    // and 299 - 0 does not. A held failure has 1800 s instead, so it survives both 300 s and 1799
    // s. Uncounted failures start no such span, so even 2000 s does not end the request.
    const Case cases[] = {
        {"second failure at 300 s", TurnAckFailure{.message = "m"}, {0s, 300s}, true},
        {"second failure at 299 s", TurnAckFailure{.message = "m"}, {0s, 299s}, false},
        {"held at 1799 s", TurnAckFailure{.message = "m", .held = true}, {0s, 300s, 1799s}, false},
        {"held at 1800 s", TurnAckFailure{.message = "m", .held = true}, {0s, 1800s}, true},
        {"uncounted", TurnAckFailure{.message = "slow down", .uncounted = true}, {0s, 10s, 400s, 2000s}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case expects nothing given up right after the first case gave up, so each
        // pass depends on start() bringing an empty record.
        start();
        // The previous case moved the clock by up to 2000 s, so the zero point must be taken
        // again; with the old one, attempt(0s) would move the clock backwards.
        start_at = clock->monotonic_now();
        offered = false;
        fail_with(c.failure, static_cast<int>(c.failures.size()));
        for (const auto at : c.failures) attempt(at);
        EXPECT_EQ(given_up(), c.gives_up);
        const auto ops = sink->ops();
        // This operation is expected only when a held request is given up, not for an ordinary
        // one.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "recovery_given_up"), c.gives_up && c.failure.held ? 1 : 0);
        session->inner.with([&](const Inner& in) {
            // Request 7 is marked as yielding only while it is held and still waiting. An attempt
            // record exists only for counted failures, and giving up removes it.
            EXPECT_EQ(in.yielding_requests.contains(7), c.failure.held && !c.gives_up);
            EXPECT_EQ(in.admission_attempts.contains(7), !c.failure.uncounted && !c.gives_up);
            EXPECT_EQ(in.queue.size(), c.gives_up ? 0u : 1u);
        });
    }
}

TEST_F(TurnAcknowledgement, RetryAfterKeepsTheRequestBackWithoutAskingAgain) {
    start();
    fail_with(TurnAckFailure{.message = "later", .retry_after = 30s}, 1);
    attempt(0s);
    EXPECT_EQ(queued(), (std::vector<std::string>{text("r7").dump()}));
    // Neither the paced re-drive nor a direct take asks the platform early.
    clock->advance(10s);
    Session::retry_paced(session, true);
    run_taken(text("r7"), request(7));
    // The direct take puts r7 back beside the copy already queued. Removing the last entry leaves
    // the single copy that the rest of the test expects.
    session->inner.with([](Inner& in) { in.queue.pop_back(); });
    EXPECT_EQ(asks(), 1u);
    EXPECT_EQ(queued(), (std::vector<std::string>{text("r7").dump()}));
    // At exactly 30 s the ask is allowed again. No scripted failure is left, so it is acknowledged
    // and the prompt goes out.
    attempt(30s);
    settle([&] { return prompts().size() == 1; });
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.retry_not_before.empty(); }));
}

TEST_F(TurnAcknowledgement, OnlyAnAcknowledgementOfThisRequestStartsTheTurn) {
    const std::string stale = "Corvane returned a stale turn acknowledgement; update Corvane and retry";
    // The first acknowledgement names request 8 instead of 7; the second names the right request
    // but carries turn 0. Both are refused as stale.
    for (const auto& ack : {TurnAck{.prompt = std::nullopt, .request = 8, .turn = 2},
                            TurnAck{.prompt = std::nullopt, .request = 7, .turn = 0}}) {
        SCOPED_TRACE(ack.request);
        start();
        offered = false;
        // Seeds three earlier failures, so that the test can tell an untouched count from one that
        // was raised or cleared.
        session->inner.with([&](Inner& in) { in.admission_attempts[7] = {3u, clock->monotonic_now()}; });
        sink->script([&](RecordingSink::Script& s) { s.turn_ack.push_back(ack); });
        attempt(0s);
        EXPECT_EQ(lines("turn_refused")[0].payload.at("reason"), stale);
        // A stale answer is not a counted failure: the count stays at 3. at(7) would throw if the
        // entry had been erased.
        EXPECT_EQ(session->inner.with([](const Inner& in) { return in.admission_attempts.at(7).first; }), 3u);
        EXPECT_TRUE(prompts().empty());
    }
    start();
    offered = false;
    session->inner.with([&](Inner& in) { in.admission_attempts[7] = {3u, clock->monotonic_now()}; });
    sink->script([](RecordingSink::Script& s) {
        // The request matches and the turn is not zero, so this one is accepted. Its prompt text
        // replaces r7, and the seeded failures are cleared.
        s.turn_ack.push_back(TurnAck{.prompt = "as the platform holds it", .request = 7, .turn = 4});
    });
    attempt(0s);
    settle([&] { return prompts().size() == 1; });
    EXPECT_EQ(prompts()[0].dump(), text("as the platform holds it").dump());
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.admission_attempts.empty(); }));
    EXPECT_EQ(sink->receipts()[0], (RecordingSink::Receipt{request(7), "dispatched"}));
}

}  // namespace
}  // namespace corvane::agents::session::testing
