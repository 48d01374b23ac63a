// Replies and owner completions from a turn's buffers, the replies of turns
// that ended without an answer, the context receipt, the slow-sink warning,
// and outcomes the sink could not save.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/session/object/object.h"
#include "agents/session/session_adapter_fixture.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/tasks.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

TurnOrigin attempted(std::uint64_t id, std::string attempt) {
    TurnOrigin::Request request;
    request.request = id;
    request.attempt = std::move(attempt);
    return TurnOrigin{std::move(request)};
}

// Tests here drive the session's turn bookkeeping directly: a test writes the turn's state into
// Inner, calls session methods, and reads what they returned or what the recording sink took. No
// prompt is sent, so the buffers, marks and flags start out just as the test sets them.
class TurnRecords : public ::testing::Test {
protected:
    TurnRecords() {
        SessionSetup setup;
        setup.clock = clock;
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
    }
    // A running request turn 7, acknowledged as the platform's turn 3.
    void running(TurnOrigin origin = attempted(7, "a1")) {
        // The whole state is replaced, not patched, so a case table can call this for each row:
        // nothing the row before left, such as an interrupt reason or an absorbed flag, reaches
        // the next.
        session->inner.with([&](Inner& in) {
            in = Inner{};
            in.state = State::running;
            in.busy = true;
            in.turn_origin = std::move(origin);
            in.turn_ack = TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3, .approve_requests = false};
            in.acp_session_id = "engine-1";
            // The receipt number of the prompt itself. An engine update counts as a sign of
            // supplied context only when its number is higher: 10 does not, 11 does.
            in.prompt_receipt = 10;
        });
        sink->clear();
    }
    std::string dump(const std::optional<ReplyFact>& reply) const { return reply ? to_json(*reply).dump() : "none"; }

    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(TurnRecords, RepliesTakeTheirFormFromTheTurnsText) {
    const std::string head = R"({"request":7,"turn":3,"attempt":"a1",)";
    struct Case {
        std::string name;
        bool absorbed;
        std::string stop;
        std::string text;
        // Both marks are byte offsets into the answer text. For "asked\n\nposted after" a post
        // mark of 7 skips "asked" and two newlines, which leaves "posted after" as the completion
        // text while the text keeps it all. A post mark of 1 lands inside the two-byte first
        // character of "été" and gives an empty completion, not broken UTF-8.
        std::uint64_t mark_tool = 0;
        std::uint64_t mark_post = 0;
        // Matters when an absorbed turn has nothing after its last tool, that is, a tool mark
        // equal to the text's length. With a post the whole text is the reply ("posted", mark 6);
        // without one the reply is failed ("earlier", mark 7), and its fixed reason replaces the
        // pending "stale".
        bool posted = false;
        std::optional<std::string> failure;
        std::string reply;
    };
    // Trimming differs by field. An ordinary reply's text loses its trailing newlines but keeps
    // leading spaces, so "  hello\n\n" gives "  hello", while the completion text is trimmed at
    // both ends. An absorbed reply's text is cut at the tool mark and trimmed at both ends: from
    // byte 9 of "earlier\n\n after tool " comes "after tool". A failed reply carries no partial
    // text and no context_supplied key.
    const Case cases[] = {
        {"answered", false, "end_turn", "  hello\n\n", 0, 0, false, std::nullopt,
         head + R"("context_supplied":true,"text":"  hello","completion_text":"hello","stop_reason":"end_turn"})"},
        {"posted, then more text", false, "end_turn", "asked\n\nposted after", 0, 7, false, std::nullopt,
         head + R"("context_supplied":true,"text":"asked\n\nposted after","completion_text":"posted after","stop_reason":"end_turn"})"},
        {"mark inside a character", false, "max_tokens", "\xC3\xA9t\xC3\xA9", 0, 1, false, std::nullopt,
         head + R"("context_supplied":true,"text":"été","completion_text":"","stop_reason":"max_tokens"})"},
        {"stopped by a disk stop", false, "end_turn", "partial", 0, 0, false, "disk low",
         head + R"("text":"","stop_reason":"failed","reason":"disk low"})"},
        {"cancelled", false, "cancelled", "partial", 0, 0, false, std::nullopt,
         head + R"("text":"","stop_reason":"failed"})"},
        {"absorbed, text after the last tool", true, "", "earlier\n\n after tool ", 9, 0, false, std::nullopt,
         head + R"("context_supplied":true,"text":"after tool","completion_text":"earlier\n\n after tool","stop_reason":"end_turn"})"},
        {"absorbed, only a post", true, "", "posted", 6, 0, true, std::nullopt,
         head + R"("context_supplied":true,"text":"posted","completion_text":"posted","stop_reason":"end_turn"})"},
        {"absorbed, nothing written", true, "", "earlier", 7, 0, false, "stale",
         head + R"("text":"","stop_reason":"failed","reason":"the engine took this message into a turn of its own and wrote no answer"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running();
        session->inner.with([&](Inner& in) {
            in.reply_text = c.text;
            in.answer_text = c.text;
            in.answer_mark_tool = c.mark_tool;
            in.answer_mark_post = c.mark_post;
            if (c.posted) in.post_calls.insert("call-1");
            // A pending interrupt reason outranks the engine's own stop: with "disk low" set, even
            // "end_turn" becomes a failed reply with that reason. A "cancelled" stop fails too,
            // with no reason key when none is pending.
            in.interrupt_reason = c.failure;
            in.absorbed = c.absorbed;
        });
        const auto reply = c.absorbed ? session->take_absorbed_reply() : session->take_reply(c.stop, std::nullopt);
        EXPECT_EQ(dump(reply), c.reply);
        session->inner.with([](const Inner& in) {
            EXPECT_EQ(in.turn_origin, TurnOrigin{});
            EXPECT_FALSE(in.turn_ack);
            EXPECT_FALSE(in.interrupt_reason);
            EXPECT_FALSE(in.absorbed);
            EXPECT_TRUE(in.answer_text.empty());
        });
        // One request never yields two replies.
        EXPECT_EQ(dump(session->take_reply("end_turn", std::nullopt)), "none");
    }
}

// The platform matches a reply by its request, turn and attempt, and reads
// its stop reason: none is rewritten, even when it equals a known value;
// another session's short value is no value here at all.
TEST_F(TurnRecords, AReplysIdentifiersAreNeverScrubbed) {
    // Released values are kept outside the session, so they are cleared before the test and again
    // at its end, or they could hide text in other tests.
    local_secrets::released::end_all();
    local_secrets::released::add("another", "a1");
    // "end_turn" belongs to this session, so it is hidden in both text fields yet stays as the
    // stop reason. "a1" is registered to another session and survives in the text as well as in
    // "attempt".
    local_secrets::released::add(session->sid, "end_turn");
    running();
    session->inner.with([](Inner& in) {
        in.reply_text = "a1 said end_turn";
        in.answer_text = "a1 said end_turn";
    });
    EXPECT_EQ(dump(session->take_reply("end_turn", std::nullopt)),
              R"({"request":7,"turn":3,"attempt":"a1","context_supplied":true,"text":"a1 said [secret hidden]",)"
              R"("completion_text":"a1 said [secret hidden]","stop_reason":"end_turn"})");
    local_secrets::released::end_all();
}

TEST_F(TurnRecords, OwnerInputTurnsKeepTheirTextForTheCompletion) {
    running(owner_input("u-1"));
    session->inner.with([](Inner& in) {
        in.answer_text = "\n done \n";
        in.reply_text = "\n done \n";
        in.interrupt_reason = "disk low";
    });
    // An owner's turn has no request to reply to, so this take returns nothing, though it still
    // clears the interrupt reason. The answer text has to survive it, since the completion is made
    // from that text afterwards.
    EXPECT_EQ(dump(session->take_reply("end_turn", std::nullopt)), "none");
    session->inner.with([](const Inner& in) {
        EXPECT_EQ(in.answer_text, "\n done \n");
        EXPECT_FALSE(in.interrupt_reason);
    });
    // This second take is the one that uses up the turn: it trims "\n done \n" to "done", passes
    // the engine's response on and empties the text and origin.
    const auto completion = session->take_owner_completion(OwnerCompletion::Outcome::completed, Json{{"stopReason", "end_turn"}}, true);
    EXPECT_EQ(completion, (OwnerCompletion{.outcome = OwnerCompletion::Outcome::completed, .text = local_secrets::scrubbed("done"),
                                           .response = Json{{"stopReason", "end_turn"}}, .completed = true}));
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.answer_text.empty());
        EXPECT_EQ(in.turn_origin, TurnOrigin{});
    });
}

TEST_F(TurnRecords, TurnsThatEndWithoutAnAnswerReplyByWhyTheyStopped) {
    struct Case {
        std::string name;
        std::function<void(Inner&)> state;
        // The sink's recovery version; 0 is the case called not durable. An owner cancel at 0 goes
        // out with the caller's reason, "given". A dead adapter at 0 is answered as failed with
        // the caller's reason, and at 1 gets no reply here.
        std::uint8_t recovery = 0;
        std::optional<std::string> given;
        bool saved;
        std::string reply;
    };
    const std::string head = R"({"request":7,"turn":3,"attempt":"a1","text":"","stop_reason":"failed")";
    const Case cases[] = {
        {"app update", [](Inner& in) { in.stop = StopFact{.reason = "app_update", .value = std::nullopt}; }, 1,
         std::nullopt, true, head + R"(,"reason":"app_update"})"},
        {"resource stop", [](Inner& in) {
             in.stop = StopFact{.reason = "resources", .value = std::nullopt};
             // A stop note wins over the stop's reason word: the reply says "memory ran low", not
             // "resources". With no note, as for the app update, the word itself is sent.
             in.stop_note = "memory ran low";
         }, 1, std::nullopt, true, head + R"(,"reason":"memory ran low"})"},
        {"owner cancel, durable", [](Inner& in) { in.cancel_requested = true; }, 1, std::nullopt, true,
         head + R"(,"reason":"the turn was stopped by the owner or session policy"})"},
        {"owner cancel, not durable", [](Inner& in) { in.cancel_requested = true; }, 0, "given", true,
         head + R"(,"reason":"given"})"},
        {"interrupted", [](Inner& in) {
             in.interrupted = true;
             in.interrupt_reason = "cut short";
         }, 1, std::nullopt, true, head + R"(,"reason":"cut short"})"},
        {"adapter died, not durable", [](Inner&) {}, 0, "the engine exited mid-turn", false,
         head + R"(,"reason":"the engine exited mid-turn"})"},
        {"adapter died, durable", [](Inner&) {}, 1, "the engine exited mid-turn", false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running();
        session->inner.with(c.state);
        sink->script([&](RecordingSink::Script& s) { s.recovery_version = c.recovery; });
        support::run_task(runtime, session->report_interrupted_reply(c.given));
        EXPECT_EQ(sink->replies().empty() ? std::string{"none"} : to_json(sink->replies()[0]).dump(), c.reply);
        EXPECT_EQ(sink->input_results().size(), c.saved ? 1u : 0u);
    }

    // An owner input's turn records that its outcome is unknown.
    running(owner_input("u-1"));
    session->inner.with([](Inner& in) { in.interrupted = true; });
    support::run_task(runtime, session->report_interrupted_reply(std::nullopt));
    ASSERT_EQ(sink->owner_completions().size(), 1u);
    EXPECT_EQ(sink->owner_completions()[0].outcome.word(owner_completion_outcome_words), "interrupted_unknown");
    EXPECT_FALSE(sink->owner_completions()[0].completed);
    EXPECT_TRUE(sink->replies().empty());
}

TEST_F(TurnRecords, TheContextReceiptGoesOutOncePerRequestTurn) {
    const auto update = [](std::string engine_sid, std::uint64_t receipt) {
        return acp::Update{.params = Json{{"sessionId", std::move(engine_sid)}, {"update", Json::object()}},
                           .receipt = receipt};
    };
    running();
    session->note_context_supplied(update("engine-1", 10));  // the prompt's own receipt: earlier
    session->note_context_supplied(update("engine-2", 11));  // another engine session
    EXPECT_TRUE(sink->context_facts().empty());
    // Receipt 11 is past the prompt's 10 and comes from the right engine session, so it sends the
    // fact; 12 would qualify as well but comes after the fact was sent.
    session->note_context_supplied(update("engine-1", 11));
    session->note_context_supplied(update("engine-1", 12));
    ASSERT_EQ(sink->context_facts().size(), 1u);
    EXPECT_EQ(sink->context_facts()[0], (steering::ContextFact{.request = 7, .turn = 3, .attempt = "a1"}));

    // An owner's own turn has no request to receipt.
    running(owner_input("u-1"));
    // Receipt 13 and "engine-1" both qualify, and the acknowledgement still names request 7, so it
    // is the turn's origin that keeps the fact back.
    session->note_context_supplied(update("engine-1", 13));
    EXPECT_TRUE(sink->context_facts().empty());
}

TEST_F(TurnRecords, ASlowSinkIsReportedOncePerMinute) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    const auto warnings = [&] {
        std::vector<std::string> out;
        for (auto& message : logs.take_messages())
            if (message.find("event sink took") != std::string::npos) out.push_back(message);
        return out;
    };
    session->note_sink_time("tool_call", 900ms);
    EXPECT_TRUE(warnings().empty());
    session->note_sink_time("tool_call", 1500ms);
    clock->advance(30s);
    // Swallowed, 30 seconds after the first warning, even though the event kind differs: the limit
    // does not go by kind.
    session->note_sink_time("agent_message_chunk", 1500ms);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"agents: " + session->sid + " event sink took 1500 ms after tool_call"}));
    // This makes 60 seconds since the first warning, and a full minute is enough. The swallowed
    // one at 30 seconds did not restart the wait, or the next warning would be held back too.
    clock->advance(30s);
    session->note_sink_time("plan", 2s);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"agents: " + session->sid + " event sink took 2000 ms after plan"}));
}

TEST_F(TurnRecords, UnsavedOutcomesHoldTheQueueUntilARetrySavesThem) {
    const std::string unsaved = "The completed result could not be saved. Queued input is held for recovery.";
    const auto held = [&] {
        return session->inner.with([](const Inner& in) { return std::pair{in.hold_requested, in.queue_hold}; });
    };
    const auto detail = [&] { return session->inner.with([](const Inner& in) { return in.detail; }); };

    // A result waits for the turn end to hold the queue; a completion holds it at once.
    sink->script([](RecordingSink::Script& s) { s.input_result.push_back("no flush"); });
    session->persist_result(request(1), std::nullopt);
    EXPECT_EQ(held(), std::pair(true, false));
    EXPECT_EQ(detail(), unsaved);
    sink->script([](RecordingSink::Script& s) { s.owner_completions.push_back("lane store down"); });
    session->persist_owner_completion(owner_input("u-2"), OwnerCompletion{.outcome = OwnerCompletion::Outcome::completed, .text = local_secrets::scrubbed("t"),
                                                                          .response = std::nullopt, .completed = true});
    EXPECT_EQ(held(), std::pair(true, true));
    sink->script([](RecordingSink::Script& s) { s.input_result.push_back("no flush"); });
    // Leaves three outcomes unsaved, in order: result 1, the completion of u-2, result 3. The
    // middle one is made to fail again below, which shows that a failure does not stop the retry
    // from reaching those behind it.
    session->persist_result(request(3), std::nullopt);

    // The second fails again: only it stays, and so do the detail and the hold.
    sink->clear();
    sink->script([](RecordingSink::Script& s) { s.owner_completions.push_back("still down"); });
    EXPECT_FALSE(Session::retry_unsaved_results(session));
    ASSERT_EQ(sink->input_results().size(), 2u);
    EXPECT_EQ(sink->input_results()[0].first, request(1));
    EXPECT_EQ(sink->input_results()[1].first, request(3));
    session->inner.with([](const Inner& in) {
        ASSERT_EQ(in.unsaved_results.size(), 1u);
        EXPECT_EQ(in.unsaved_results[0].origin, owner_input("u-2"));
    });
    EXPECT_EQ(detail(), unsaved);
    EXPECT_EQ(held(), std::pair(true, true));

    // Saved while the dispatched receipt still waits for recovery: the
    // detail goes, the hold stays.
    session->inner.with([](Inner& in) { in.recovery_required = true; });
    // The return value says whether the queue is free, not whether the saves went through: here
    // they did, and it is still false.
    EXPECT_FALSE(Session::retry_unsaved_results(session));
    EXPECT_FALSE(detail());
    EXPECT_EQ(held(), std::pair(true, true));

    // Saved with nothing else pending: released, another detail kept.
    sink->script([](RecordingSink::Script& s) { s.input_result.push_back("no flush"); });
    session->persist_result(request(4), std::nullopt);
    session->inner.with([](Inner& in) {
        in.recovery_required = false;
        // Another detail overwrites the unsaved message. The retry may clear only its own message,
        // so this one has to outlive the release.
        in.detail = local_secrets::scrubbed("something else");
    });
    sink->clear();
    EXPECT_TRUE(Session::retry_unsaved_results(session));
    EXPECT_EQ(held(), std::pair(false, false));
    EXPECT_EQ(detail(), "something else");
    EXPECT_EQ(sink->changes().size(), 1u);

    // Nothing to retry: nothing asked, nothing published.
    sink->clear();
    EXPECT_TRUE(Session::retry_unsaved_results(session));
    EXPECT_TRUE(sink->ops().empty());
}

}  // namespace
}  // namespace corvane::agents::session::testing
