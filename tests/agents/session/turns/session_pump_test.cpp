// The session's event pump, fed straight through its channel: what each
// update kind changes and journals inside a turn, what it tells the sink,
// and the usage throttle.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agents/session/turns/session_pump_fixture.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

// Pushes engine updates through the session pump during a turn, or between turns, and checks what
// they leave in the inner record, the journal and the sink. A test starts the pump, opens a turn
// whose origin decides what gets recorded, pushes updates and syncs before reading. Reply text,
// tool marks and the absorb state build up over successive updates, so the order of the pushes is
// part of each expectation. Time comes from a clock the test moves by hand, which makes the usage
// throttle exact.
TurnOrigin owner_input() { return TurnOrigin{TurnOrigin::OwnerInput{"u-1"}}; }

TEST_F(Pump, RecordsTextOnlyForBusyTurnsThatAnswerSomeone) {
    struct Case {
        std::string name;
        std::optional<TurnOrigin> origin;
        engines::EngineId engine;
        std::string reply, answer;
    };
    const Json commentary{{"codex", {{"phase", "commentary"}}}};
    // Reply text needs a turn that answers an owner input or a request. Answer text also leaves
    // out commentary, but just for Codex: with Codex the answer stops at "Hi", while with Claude
    // the same marked chunk is kept and gives "Hi there".
    const Case cases[] = {
        {"between turns", std::nullopt, engines::EngineId::codex, "", ""},
        {"plain owner turn", TurnOrigin{}, engines::EngineId::codex, "", ""},
        {"owner input", owner_input(), engines::EngineId::codex, "Hi there", "Hi"},
        {"request, commentary is Codex's only", request(4), engines::EngineId::claude, "Hi there", "Hi there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](SessionSetup& setup) { setup.engine = c.engine; });
        run_turn(c.origin);
        push(chunk("Hi"));
        push(chunk(" there", commentary));
        push(Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "x"}}}});
        sync();
        EXPECT_EQ(read([](const Inner& in) { return in.reply_text; }), c.reply);
        EXPECT_EQ(read([](const Inner& in) { return in.answer_text; }), c.answer);
        const auto journalled = lines("update");
        // Journalling and the update counter do not depend on the origin: the image chunk adds no
        // text, and the case between turns records none, yet three lines and a count of 3 are
        // expected each time.
        ASSERT_EQ(journalled.size(), 3u);
        EXPECT_EQ(journalled[0].payload, chunk("Hi"));
        EXPECT_EQ(read([](const Inner& in) { return in.engine_updates; }), 3u);
        EXPECT_EQ(count("changed"), 0u);
    }
}

TEST_F(Pump, ToolCallsMarkTheAnswerAndRecordOurOwnServer) {
    start([](SessionSetup& setup) {
        setup.corvane_tools = brokered("corvane");
    });
    run_turn(request(9));
    push(chunk("Looking"));
    push(tool_call("t1", "mcp__corvane__post_in_room"));
    push(chunk("Posted. "));
    push(tool_call("t2", "mcp__other__read"));
    push(chunk("More"));
    // The completed post moves both marks to the text length so far: 7 for "Looking", 2 for the
    // break, 8 for "Posted. " and 4 for "More" make 21. The " after" that follows lies beyond
    // them. Completion also closes t1, so t2 alone stays open.
    push(Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}});
    push(chunk(" after"));
    sync();
    read([](const Inner& in) {
        // A break after a letter, none after a space.
        EXPECT_EQ(in.reply_text, "Looking\n\nPosted. More after");
        EXPECT_EQ(in.answer_text, in.reply_text);
        EXPECT_EQ(in.brokered_calls, (std::map<std::string, bool>{{"t1", true}, {"t2", false}}));
        EXPECT_EQ(in.post_calls, std::set<std::string>{"t1"});
        EXPECT_EQ(in.answer_mark_tool, std::string{"Looking\n\nPosted. More"}.size());
        EXPECT_EQ(in.answer_mark_post, in.answer_mark_tool);
        EXPECT_EQ(in.absorb.open_tools, std::set<std::string>{"t2"});
        return 0;
    });

    // A post call of an owner input's turn is not a reply point.
    start([](SessionSetup& setup) {
        setup.corvane_tools = brokered("corvane");
    });
    // With an owner input as origin, the call is still recognised as one to the brokered server,
    // but it is not kept as a post call.
    run_turn(owner_input());
    push(tool_call("t1", "mcp__corvane__post_in_room"));
    sync();
    EXPECT_TRUE(read([](const Inner& in) { return in.post_calls.empty() && in.brokered_calls.at("t1"); }));
}

TEST_F(Pump, TheFirstTextOrToolStepOfARequestTurnSendsItsContextReceipt) {
    struct Case {
        std::string name;
        Json update;
        bool receipt;
    };
    const Case cases[] = {
        {"tool call", tool_call("t", "Read"), true},
        {"tool call update", Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}}, true},
        {"text", chunk("x"), true},
        {"empty text", chunk(""), false},
        {"thought", Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}, false},
        {"usage", usage(1, 2), false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One pump serves all the cases, so the sink's counts have to start from zero for each.
        sink->clear();
        run_turn(request(6));
        // These fields are written after run_turn() to give the turn an acknowledged request and a
        // prompt receipt of 3. The updates below arrive with receipts 4 and 5, after the prompt,
        // and context_supplied starts false so the previous case cannot hide a missing receipt.
        session->inner.with([](Inner& in) {
            in.turn_ack = TurnAck{.prompt = std::nullopt, .request = 6, .turn = 2, .approve_requests = false};
            in.acp_session_id = "e-1";
            in.prompt_receipt = 3;
            in.context_supplied = false;
        });
        push(c.update, 4);
        sync();
        EXPECT_EQ(count("context_supplied"), c.receipt ? 1u : 0u);
        // For cases that sent nothing, this tool call sends the receipt. For the others it must
        // not send a second one.
        push(tool_call("later", "Read"), 5);
        sync();
        EXPECT_EQ(count("context_supplied"), 1u) << "one per turn";
    }
}

TEST_F(Pump, UsageReachesTheSinkOnANewBucketOrAfterTwoSeconds) {
    start();
    struct Step {
        std::uint64_t used, size;
        std::chrono::milliseconds later;
        bool passed_on;
    };
    // A bucket spans five percentage points: 50,000 of 200,000 is 25 percent, bucket 5, and 52,000
    // is 26 percent, still bucket 5. That third step passes on time alone, as 1,999 ms and 1 ms
    // add up to 2,000 since the first emission; the suppressed step did not restart the wait.
    const Step steps[] = {
        {50'000, 200'000, 0ms, true},      // bucket 5, first
        {51'000, 200'000, 1999ms, false},  // same bucket, too soon
        {52'000, 200'000, 1ms, true},      // 2,000 ms after the last emission
        {60'000, 200'000, 0ms, true},      // bucket 6
        {7, 0, 0ms, true},                 // size 0: bucket 0
        {~std::uint64_t{0}, 1, 0ms, true}, // overflowing product, largest bucket
    };
    std::size_t emitted = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.used);
        clock->advance(step.later);
        push(usage(step.used, step.size));
        sync();
        if (step.passed_on) ++emitted;
        EXPECT_EQ(count("usage"), emitted);
        // The session keeps the newest figures even when the throttle holds them back from the
        // sink.
        EXPECT_EQ(read([](const Inner& in) { return in.usage->at("used").get<std::uint64_t>(); }), step.used);
    }
    EXPECT_EQ(read([](const Inner& in) { return *in.usage_bucket; }), ~std::uint64_t{0} / 5);
    // The stored form.
    push(Json{{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 4}, {"cost", {{"amount", 2}}}, {"_meta", {{"k", 1}}}});
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.usage->dump(); }),
              R"({"used":1,"size":4,"at":1700000002,"cost":{"amount":2},"meta":{"k":1}})");
}

TEST_F(Pump, BackgroundWorkOfARequestTurnWakesTheAbsorbWatch) {
    start();
    run_turn(request(2));
    Json background = usage(10, 100);
    background["_meta"] = {{"_claude/origin", {{"kind", "task-notification"}}}};
    push(background);
    sync();
    read([&](const Inner& in) {
        EXPECT_TRUE(in.own_turn_step);
        EXPECT_EQ(in.absorb.quiet_since, clock->monotonic_now());
        EXPECT_EQ(in.last_engine_update, clock->monotonic_now());
        return 0;
    });
    // The running turn's waiter finds the wake-up even if it was not waiting yet.
    support::run_task(runtime, session->absorbed.notified());

    // Ordinary text from the turn ends the quiet period: both the step flag and quiet_since are
    // cleared, while the update counter goes on to 2.
    push(chunk("text"));
    sync();
    EXPECT_FALSE(read([](const Inner& in) { return in.own_turn_step || in.absorb.quiet_since.has_value(); }));
    EXPECT_EQ(read([](const Inner& in) { return in.engine_updates; }), 2u);
}

}  // namespace
}  // namespace corvane::agents::session::testing
