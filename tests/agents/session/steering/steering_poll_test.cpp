// Steering against the fake platform and the scripted adapter: the steers
// poll, the claim, the request into a running Claude turn and its receipts.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agents/session/steering/steering_poll_fixture.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::steering::testing {
namespace {

using namespace std::chrono_literals;
using acp::SteeringOutcome;
using session::testing::request;
using session::testing::text;

// Two steers for one session must not overlap: the second is requested only when the first has its
// result, even though one poll fetched both.
TEST_F(Steering, TwoDeliveriesOfASessionAreCarriedOutInFetchOrder) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    offer(Json::array({delivery(60, 9), delivery(61, 10)}), {claimed(9), claimed(10)});
    poll();
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));

    EXPECT_EQ(receipts(), (std::vector<Receipt>{receipt(60, 9, SteeringOutcome::injected, "injected"),
                                                receipt(61, 10, SteeringOutcome::injected, "injected")}));
    const auto claimed_bodies = claims();
    ASSERT_EQ(claimed_bodies.size(), 2u);
    // Steer and epoch come from the delivery and the machine from the poll's argument. The
    // comparison is by text, so key order counts.
    EXPECT_EQ(claimed_bodies[0].body, R"({"machine_uid":"m-1","sid":"s-1","steer":9,"ownership_epoch":3})");
    EXPECT_EQ(claimed_bodies[1].header("Authorization"), "Bearer t1");
    // Each request with its result before the next one starts.
    std::vector<std::string> order;
    // Only the steering lines are kept, each with its request number, so that the order of both
    // steers reads as one list.
    for (const auto& line : sink->lines())
        if (line.kind.starts_with("steering_")) order.push_back(line.kind + " " + line.payload.at("request").dump());
    EXPECT_EQ(order, (std::vector<std::string>{"steering_requested 60", "steering_result 60", "steering_requested 61",
                                               "steering_result 61"}));
    EXPECT_EQ(payloads("steering_requested")[0].dump(),
              R"({"request":60,"steer":9,"target_request":50,"target_turn":1})");
    EXPECT_EQ(payloads("steering_result")[0].dump(), R"({"request":60,"steer":9,"outcome":"injected"})");
    std::vector<Json> sent;
    // Not every transcript line has a "received" key; the empty default lets the others pass
    // without an exception.
    for (const auto& line : adapter->transcript())
        if (line.value("received", "") == "_session/steering") sent.push_back(line.at("params"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dump(), Json({{"sessionId", connection->second},
                                    {"prompt", text("hurry up")},
                                    {"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}}})
                                  .dump());
}

// The engine answers only after the 15s wait is over. The platform first hears that the outcome is
// uncertain, then gets a second receipt for the same request with the real outcome.
TEST_F(Steering, ALateAnswerGivesAnUncertainReceiptFirstThenTheRealOne) {
    running_turn(scenario({{"until", "_test/answer"}, {"result", {{"outcome", "injected"}}}}));
    offer(Json::array({delivery(60, 9)}), {claimed(9)});
    poll();
    ASSERT_TRUE(answer_wait_sleeps());
    clock->advance(15s);
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));
    EXPECT_EQ(receipts()[0], receipt(60, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
    // By the session's clock the answer now comes 20s after the request, 5s past the limit.
    clock->advance(5s);
    ASSERT_TRUE(session->cx()->notify("_test/answer", Json::object()));
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));
    EXPECT_EQ(receipts()[1], receipt(60, 9, SteeringOutcome::injected, "injected"));
    // There are two receipts but one request line and one result line, so the late answer neither
    // sends the steer again nor journals a second result.
    EXPECT_EQ(lines("steering_requested").size(), 1u);
    EXPECT_EQ(lines("steering_result").size(), 1u);
}

// The turn ends on _test/end instead of a cancel, which shows that an unanswered steer does not
// hold it back.
TEST_F(Steering, AnEngineThatNeverAnswersStillLetsTheTurnEndAndTheSessionClose) {
    running_turn(scenario({{"hang", true}}, Json::array({{{"wait", {{"until", "_test/end"}}}}})));
    // The session owns its connection, so its close ends the adapter.
    support::run_task(runtime, [](std::shared_ptr<session::Session> live, acp::Connection taken) -> boost::asio::awaitable<void> {
        // The connection goes into the session's slot under the slot's lock. The coroutine takes
        // both values as parameters because they live in its frame, whereas captures would die
        // with the temporary lambda.
        auto slot = co_await live->conn.lock();
        slot->emplace(std::move(taken));
    }(session, std::move(connection->first)));
    // Drops the emptied pair, so that the fixture no longer counts as holding a connection.
    connection.reset();
    offer(Json::array({delivery(60, 9)}), {claimed(9)});
    poll();
    ASSERT_TRUE(answer_wait_sleeps());
    clock->advance(15s);
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));

    ASSERT_TRUE(session->cx()->notify("_test/end", Json::object()));
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"end_turn"})");
    // The steering request is still open here, so the close has to finish within 20s without its
    // answer.
    support::run_task(runtime, session->close(), 20s);
    EXPECT_EQ(session->state(), session::State::exited);
    // The connection's end is the answer.
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));
    EXPECT_EQ(receipts()[1], receipt(60, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
}

// The sessions advertise steering and differ only in their engine, so it is the engine that makes
// the target unavailable.
TEST_F(Steering, OnlyClaudeSessionsAreSteered) {
    for (const auto engine : {engines::EngineId::codex, engines::EngineId::gemini, engines::EngineId::grok}) {
        SCOPED_TRACE(engines::wire_name(engine));
        running_turn(scenario({{"result", {{"outcome", "injected"}}}}), engine);
        offer(Json::array({delivery(60, 9)}), {claimed(9)});
        poll();
        ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));
        // The receipt carries claim "c-9", which comes from the platform's answer: the steer was
        // claimed before it was turned down.
        EXPECT_EQ(receipts()[0], receipt(60, 9, SteeringOutcome::not_injected, "target_unavailable"));
        EXPECT_EQ(received("_session/steering"), 0u);
        // Ends just the session and keeps the application and its sign-in. The next round needs a
        // fresh start, since it waits for exactly one receipt.
        TurnControlTest::TearDown();
    }
}

TEST_F(Steering, AClaimTheComputerDoesNotHoldMakesNoReceipt) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    // Without a claim text the hold stays; a queued steer gives its request back.
    offer(Json::array({delivery(60, 9), delivery(61, 10)}),
          {Json{{"claimed", true}}, Json{{"claimed", false}, {"state", "queued"}}});
    poll();
    // The second is handled after the first.
    ASSERT_TRUE(support::wait_until(
        [&] { return session->inner.with([](const session::Inner& in) { return in.settled_steers.contains(10); }); }));
    // The first answer says claimed but names no claim, so request 60 stays held. The second says
    // the steer is still queued, so request 61 is free again.
    session->inner.with([](const session::Inner& in) {
        EXPECT_TRUE(in.steering_holds.contains(60));
        EXPECT_FALSE(in.steering_holds.contains(61));
    });
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(received("_session/steering"), 0u);
}

// A delivery must match the session's epoch and name a session that is known here. Otherwise it is
// neither claimed nor held.
TEST_F(Steering, DeliveriesOfAnotherOwnerOrEpochAreDroppedUnseen) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    auto stale = delivery(60, 9);
    // Epoch 4 against the session's 3; everything else in this delivery fits.
    stale["ownership_epoch"] = epoch + 1;
    auto elsewhere = delivery(61, 10);
    elsewhere["sid"] = "s-2";
    offer(Json::array({stale, elsewhere}), {});
    poll();
    EXPECT_TRUE(claims().empty());
    EXPECT_TRUE(session->inner.with([](const session::Inner& in) { return in.steering_holds.empty(); }));

    // Signed in as someone else since the poll's sign-in was taken.
    offer(Json::array({delivery(62, 11)}), {claimed(11)});
    // The context is taken as user 7 before user 8 signs in, and the poll is run directly because
    // the fixture's helper would take the new context.
    auto context = auth().context();
    sign_in(owner + 1, "t2");
    support::run_task(app_->state<rt::Runtime>(), steering::poll(*app_, *context, "m-1"), 20s);
    EXPECT_TRUE(claims().empty());
}

}  // namespace
}  // namespace corvane::agents::steering::testing
