// Answered turns on the scripted adapter: classification, journal lines,
// replies and owner completions, the sign-in and adapter-exit paths, the
// capacity hand-off, the drain, commits and the own-turn hold.

#include <string>
#include <vector>

#include "agents/runtime/state/task_group.h"
#include "agents/session/turns/turns.h"
#include "rt/spawn.h"
#include "session_turn_end_fixture.h"
#include "support/git_repo.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

// One scripted prompt whose only step is a JSON-RPC error. The journal joins message and code, so
// failing(-32603, "boom") is read back as "boom (-32603)".
Json failing(int code, std::string message) {
    return {{"prompts", {{{"steps", {{{"error", {{"code", code}, {"message", std::move(message)}}}}}}}}}};
}
// One scripted prompt without steps that answers with the given stop word, known or not; the
// session has to classify it.
Json stopping(std::string word) { return {{"prompts", {{{"stopReason", std::move(word)}}}}}; }

TEST_F(TurnEndTest, AnswersAreClassifiedJournalledAndReplied) {
    // The reply to a turn that ran out of capacity gives this fixed reason, while the journal
    // keeps the engine's own message and code.
    const std::string capacity = "AI model capacity exhausted (quota or usage limit)";
    struct Case {
        std::string name;
        Json scenario;
        std::string turn_end;
        std::string reply;  // the reply to request 7, acknowledged as turn 1
        bool capacity_asked = false;
    };
    // A cancelled answer journals the same line whether it comes as a stop word or as error
    // -32800, and with no stop set on the session its reply is "failed" without a reason. Only the
    // answered turns carry context_supplied and completion_text. The j delimiters are needed where
    // the text has a closing parenthesis right before a quote, which would end a plain raw string.
    const Case cases[] = {
        {"end_turn", stopping("end_turn"), R"({"stop_reason":"end_turn"})",
         R"({"request":7,"turn":1,"context_supplied":true,"text":"","completion_text":"","stop_reason":"end_turn"})"},
        {"max_tokens", stopping("max_tokens"), R"({"stop_reason":"max_tokens"})",
         R"({"request":7,"turn":1,"context_supplied":true,"text":"","completion_text":"","stop_reason":"max_tokens"})"},
        {"stopped cancelled", stopping("cancelled"), R"({"stop_reason":"cancelled"})",
         R"({"request":7,"turn":1,"text":"","stop_reason":"failed"})"},
        {"request cancelled error", failing(-32800, "Request cancelled"), R"({"stop_reason":"cancelled"})",
         R"({"request":7,"turn":1,"text":"","stop_reason":"failed"})"},
        {"internal error", failing(-32603, "boom"), R"j({"error":"boom (-32603)"})j",
         R"j({"request":7,"turn":1,"text":"","stop_reason":"failed","reason":"boom (-32603)"})j"},
        {"capacity", failing(-32603, "Usage limit reached"), R"j({"error":"Usage limit reached (-32603)"})j",
         R"({"request":7,"turn":1,"text":"","stop_reason":"failed","reason":")" + capacity + R"("})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        // The checks below read without waiting, so they rely on the turn being over once
        // run_taken returns. Exactly one reply, for turn 1, also needs start to leave nothing
        // behind from the case before.
        run_taken(text("r7"), request(7));
        EXPECT_EQ(payload("turn_end"), c.turn_end);
        ASSERT_EQ(sink->replies().size(), 1u);
        EXPECT_EQ(to_json(sink->replies()[0]).dump(), c.reply);
        // Saved before it is reported.
        ASSERT_EQ(sink->input_results().size(), 1u);
        // The saved result and the reply sent must be the same value, so that a requester served
        // later from the queue hears what this one heard.
        EXPECT_EQ(sink->input_results()[0].second, sink->replies()[0]);
        const auto ops = sink->ops();
        // Each find gives the first such call, so comparing the positions compares the order. A
        // result that was never saved would be found at end(), which is not less than any
        // position, and the check fails then too.
        EXPECT_LT(std::find(ops.begin(), ops.end(), "input_result"), std::find(ops.begin(), ops.end(), "reply"));
        // "boom" and "Usage limit reached" come with the same code, -32603, yet only the second
        // one asks the sink about capacity: the message decides, not the code.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "capacity_failed"), c.capacity_asked ? 1 : 0);
        // A request turn is answered by its reply alone; completions belong to turns started by
        // the owner's input.
        EXPECT_TRUE(sink->owner_completions().empty());
        expect_settled();
        EXPECT_EQ(session->state(), State::waiting);
    }
}

TEST_F(TurnEndTest, TheEnginesTextBeforeItsAnswerBecomesTheReply) {
    const auto chunk = [](std::string words) {
        return Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", words}}}}}};
    };
    // Sent just before the answer: the drain makes the turn end wait for it.
    start({{"prompts", {{{"steps", {chunk("  he"), chunk("llo\n\n")}}}}}});
    run_taken(text("r7"), request(7));
    ASSERT_EQ(sink->replies().size(), 1u);
    // The two chunks are joined to "  hello\n\n". The reply's text loses only the trailing
    // newlines and keeps its leading spaces, while completion_text is trimmed at both ends.
    EXPECT_EQ(sink->replies()[0].text, "  hello");
    EXPECT_EQ(sink->replies()[0].completion_text, "hello");
    // The count is taken from the reply's text: two spaces and five letters make 7, where
    // completion_text would give 5 and the raw chunks 9.
    EXPECT_EQ(payload("reply"), R"({"request":7,"chars":7,"stop_reason":"end_turn"})");
}

TEST_F(TurnEndTest, OwnerInputTurnsLeaveACompletionAndNoReply) {
    struct Case {
        std::string name;
        Json scenario;
        std::string status;
        bool response;
    };
    // The status follows the meaning of the answer and not its form: a cancel is "cancelled" both
    // as a stop word and as error -32800. A response exists only when the engine answered with a
    // result, so both errors leave none.
    const Case cases[] = {
        {"answered", stopping("end_turn"), "completed", true},
        {"stopped cancelled", stopping("cancelled"), "cancelled", true},
        {"error", failing(-32603, "boom"), "failed", false},
        {"cancelled error", failing(-32800, "Request cancelled"), "cancelled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        run_taken(text("mine"), owner_input("u-1"));
        ASSERT_EQ(sink->owner_completions().size(), 1u);
        const auto completion = sink->owner_completions()[0];
        EXPECT_EQ(completion.outcome.word(owner_completion_outcome_words), c.status);
        // The flag says that the turn is over, not that it went well; it is set for failed and
        // cancelled turns as well.
        EXPECT_TRUE(completion.completed);
        EXPECT_EQ(completion.response.has_value(), c.response);
        if (c.response) {
            // The engine's answer is handed on with its own stop word, so "cancelled" is still
            // readable there beside the status.
            EXPECT_EQ(completion.response->at("stopReason"), c.scenario["prompts"][0]["stopReason"]);
        }
        EXPECT_TRUE(sink->replies().empty());
        ASSERT_EQ(sink->input_results().size(), 1u);
        // The input is still settled with the sink, but with an empty result, because there is no
        // reply to keep for it.
        EXPECT_FALSE(sink->input_results()[0].second);
        expect_settled();
    }
}

TEST_F(TurnEndTest, SignInRequiredEndsTheSessionThroughTheSignInPath) {
    struct Case {
        std::optional<std::string> hint;
        std::string detail;
    };
    // The detail is "sign in required", a dash and then the hint; a session without a hint gets
    // the general advice to sign in from a terminal.
    for (const auto& c : {Case{std::nullopt, "sign in required \u2014 sign in to the engine in a terminal"},
                          Case{"run the engine's login", "sign in required \u2014 run the engine's login"}}) {
        SCOPED_TRACE(c.detail);
        start(failing(-32000, "Authentication required"), [&](SessionSetup& setup) { setup.sign_in_hint = c.hint; });
        run_taken(text("r7"), request(7));
        // The journal keeps the engine's own words and code, while the reply below gives only the
        // short reason without the hint, which is left to the session's detail.
        EXPECT_EQ(payload("turn_end"), R"j({"error":"Authentication required (-32000)"})j");
        ASSERT_EQ(sink->replies().size(), 1u);
        EXPECT_EQ(sink->replies()[0].reason, "sign in required");
        const auto ops = sink->ops();
        // The refusal is reported to the sink exactly once, even though the same turn also ends
        // the session.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "account_refused"), 1);
        EXPECT_EQ(session->state(), State::failed);
        EXPECT_EQ(session->inner.with([](const Inner& in) { return in.detail; }), c.detail);
        // Torn down: the protocol handle is gone.
        EXPECT_EQ(session->cx().error(), "session is not running");
        expect_settled();
    }
}

TEST_F(TurnEndTest, AdapterExitMidTurnRepliesOnlyWithoutDurableCustody) {
    // Version 0 stands for a sink without durable custody of the input, version 1 for one that can
    // recover it.
    for (const std::uint8_t recovery : {0, 1}) {
        // The cast is needed because a std::uint8_t is streamed as a character, which would leave
        // the trace unreadable.
        SCOPED_TRACE(static_cast<int>(recovery));
        start({{"prompts", {{{"steps", {{{"exit", 3}}}}}}}});
        sink->script([&](RecordingSink::Script& s) { s.recovery_version = recovery; });
        run_taken(text("r7"), request(7));
        ASSERT_TRUE(support::wait_until([&] { return session->state() == State::failed; }));
        // Nothing would pick the input up again, so the requester has to be told now that the turn
        // failed.
        if (recovery == 0) {
            ASSERT_EQ(sink->replies().size(), 1u);
            EXPECT_EQ(to_json(sink->replies()[0]).dump(),
                      R"({"request":7,"turn":1,"text":"","stop_reason":"failed","reason":"the engine exited mid-turn"})");
        } else {
            // The durable input stays open for recovery.
            EXPECT_TRUE(sink->replies().empty());
        }
        EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.detail; })->text().starts_with("adapter exited"));
        expect_settled();
    }
}

// A stopped turn whose engine connection ends saves its result in the
// durable queue: a file write, so never on a runtime worker.
TEST_F(TurnEndTest, AStoppedTurnCutOffSavesItsResultOffTheWorkers) {
    // The engine would wait for a minute, far longer than the test takes, so only the closed
    // connection can end this turn.
    start({{"prompts", {{{"steps", {{{"wait", {{"ms", 60000}}}}}}}}}});
    sink->script([](RecordingSink::Script& s) { s.recovery_version = 1; });
    ASSERT_TRUE(Session::prompt_from(session, text("r7"), request(7)));
    // The prompt has to be on the engine before the connection goes; otherwise the test would cut
    // off a turn that had not begun.
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));
    // The stop is what makes the difference to an adapter exit with the same recovery version:
    // there the input stays open and nobody is answered, here the turn is settled and its reply
    // carries the stop's reason.
    session->inner.with([](Inner& in) { in.stop = StopFact{.reason = "app_update", .value = std::nullopt}; });
    support::run_task(runtime, connection->first.close(), 20s);
    // Both are awaited because the reply can be seen while the turn is still finishing; the calls
    // are read only once the session is no longer busy.
    ASSERT_TRUE(support::wait_until([&] { return !sink->replies().empty() && !session->busy(); }));
    ASSERT_EQ(sink->input_results().size(), 1u);
    EXPECT_EQ(sink->input_results()[0].second->reason, "app_update");
    for (const auto& call : sink->calls()) EXPECT_FALSE(call.op == "input_result" && call.on_worker);
}

// A stop's close drops the queued inputs with their cancel receipts, which
// the durable queue writes: never on a runtime worker.
TEST_F(TurnEndTest, AStopsCloseWritesTheDroppedInputsReceiptsOffTheWorkers) {
    start({{"prompts", {{{"steps", {{{"wait", {{"ms", 60000}}}}}}}}}});
    sink->script([](RecordingSink::Script& s) { s.recovery_version = 1; });
    ASSERT_TRUE(Session::prompt_from(session, text("r7"), request(7)));
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));
    // The first turn is still running, so this second input stays in the queue and is the one the
    // close has to drop.
    ASSERT_TRUE(Session::prompt_from(session, text("r8"), request(8)));
    support::run_task(runtime, session->close_for(supervisor::StopReason{.kind = supervisor::StopKind::quit, .value = 0}),
                      20s);
    ASSERT_TRUE(support::wait_until([&] { return session->state() == State::exited && !session->busy(); }));
    std::size_t receipts = 0;
    for (const auto& call : sink->calls()) {
        receipts += call.op == "input_receipt" ? 1 : 0;
        EXPECT_FALSE(call.op == "input_receipt" && call.on_worker);
    }
    // Without a lower bound the loop above would also pass on a close that wrote no receipt at
    // all. It is not an exact count, since only the queued input's receipt is needed here.
    EXPECT_GE(receipts, 1u);
}

TEST_F(TurnEndTest, ClosingDuringATurnEndsExitedNotFailed) {
    start({{"prompts", {{{"steps", {{{"wait", {{"ms", 5000}}}}}}}}}});
    // Owner input is used, so no request is waiting for a reply and the test can look at the state
    // alone.
    ASSERT_TRUE(Session::prompt_from(session, text("go"), owner_input("u-1")));
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));
    // The fixture holds the connection: closing it ends the prompt the way a
    // close's teardown does.
    session->inner.with([](Inner& in) { in.closing = true; });
    // The closing mark is already set when the connection goes, so the lost engine is read as part
    // of the close. In the other order it could be taken for an engine failure and leave the
    // session failed.
    support::run_task(runtime, connection->first.close(), 20s);
    support::run_task(runtime, session->close(), 20s);
    ASSERT_TRUE(support::wait_until([&] { return !lines("turn_end").empty() && !session->busy(); }));
    EXPECT_EQ(session->state(), State::exited);
}

TEST_F(TurnEndTest, CapacityBlockHandsTheQueueOnAndStartsNothing) {
    start(failing(-32603, "quota exceeded"));
    const usage::AvailabilityBlock block{.reason = usage::AdmissionReason::quota, .detail = "out"};
    // The scripted block is the sink's answer when the session reports the failed capacity.
    // Without one, as in the "capacity" case further up, the session simply goes back to waiting.
    sink->script([&](RecordingSink::Script& s) { s.capacity_failed.push_back(block); });
    // The input is put in the queue by hand before the turn runs, so it is certain to be there
    // when the turn ends.
    session->inner.with([](Inner& in) { in.queue.push_back(QueuedInput{.content = text("next"), .origin = request(8)}); });
    run_taken(text("r7"), request(7));
    ASSERT_EQ(sink->blocked_inputs().size(), 1u);
    // The queue is handed over in one call that holds all of it, here the single input of request
    // 8.
    ASSERT_EQ(sink->blocked_inputs()[0].size(), 1u);
    EXPECT_EQ(sink->blocked_inputs()[0][0].origin, request(8));
    EXPECT_TRUE(session->is_draining());
    // Only request 7 reached the engine: the queued input left with the hand-off and must not be
    // started here as well, or it would run twice.
    EXPECT_EQ(prompts(), 1u);
    expect_settled();
}

TEST_F(TurnEndTest, TheNextQueuedInputStartsFromTheFront) {
    // An empty object is a prompt without steps that the adapter answers with "end_turn". There is
    // one for each turn the test expects.
    start({{"prompts", {Json::object(), Json::object()}}});
    session->inner.with([](Inner& in) { in.queue.push_back(QueuedInput{.content = text("next"), .origin = request(8)}); });
    run_taken(text("r7"), request(7));
    // run_taken covers only the first turn. The queued one is started by that turn's end and runs
    // on its own, so its reply has to be awaited.
    ASSERT_TRUE(support::wait_until([&] { return sink->replies().size() == 2; }));
    EXPECT_EQ(sink->replies()[1].request, 8u);
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    expect_settled();
}

TEST_F(TurnEndTest, AnUnsavedResultHoldsTheQueueUntilARetrySavesIt) {
    struct Case {
        std::string name;
        TurnOrigin queued;
        bool held;
    };
    // What sets this input apart from the ordinary one is its recovery identity; the session looks
    // at that when it decides whether to hold the queue.
    TurnOrigin::Request continuation;
    continuation.request = 9;
    continuation.recovery = RecoveryIdentity{.action = 1, .token = "t", .stamp = "s"};
    for (const auto& c : {Case{"ordinary input behind", request(8), true},
                          Case{"recovery continuation behind", TurnOrigin{continuation}, false}}) {
        SCOPED_TRACE(c.name);
        start({{"prompts", {Json::object(), Json::object()}}});
        // A single failure is scripted, so the first save is refused and the later retry goes
        // through.
        sink->script([](RecordingSink::Script& s) { s.input_result.push_back("The completed conversation could not be flushed."); });
        session->inner.with([&](Inner& in) { in.queue.push_back(QueuedInput{.content = text("next"), .origin = c.queued}); });
        run_taken(text("r7"), request(7));
        if (!c.held) {
            // The continuation must still run: no hold, the front entry starts.
            ASSERT_TRUE(support::wait_until([&] { return prompts() == 2 && !session->busy(); }));
            continue;
        }
        // The ordinary input was not sent: running it past an unsaved result would leave nothing
        // settled to recover from.
        EXPECT_EQ(prompts(), 1u);
        session->inner.with([](const Inner& in) {
            EXPECT_TRUE(in.queue_hold);
            EXPECT_EQ(in.queue.size(), 1u);
            EXPECT_EQ(in.detail, "The completed result could not be saved. Queued input is held for recovery.");
        });
        expect_settled();
        // The reply still went out; the recovery pass retries the result.
        EXPECT_EQ(sink->replies().size(), 1u);
        // The retry does three things that are checked here: it reports that it saved the result,
        // lifts the hold and lets the queued input start.
        EXPECT_TRUE(Session::retry_unsaved_results(session));
        ASSERT_TRUE(support::wait_until([&] { return prompts() == 2 && !session->busy(); }));
        EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.queue_hold; }));
    }
}

TEST_F(TurnEndTest, ADiskStopInterruptsTheRunningTurn) {
    start({{"prompts", {{{"steps", {{{"wait", "cancel"}}}}}}}});
    // The turn is spawned directly below, so the test first marks the session as taken, with the
    // same origin that the turn is then given.
    session->inner.with([](Inner& in) {
        in.busy = true;
        in.dispatching = request(7);
    });
    agents::task_group(runtime).spawn("turn", Session::run_turn(session, text("r7"), request(7)));
    // The cancel must meet a turn that is already on the engine, whose scripted step waits for
    // exactly that.
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));
    ASSERT_TRUE(session->stop_for_disk("this computer is almost out of disk space", 1024));
    ASSERT_TRUE(support::wait_until([&] { return !sink->replies().empty(); }));
    EXPECT_EQ(payload("turn_end"), R"({"stop_reason":"cancelled"})");
    // The engine only says "cancelled", but the requester learns why: the stop's reason replaces
    // the bare cancel, which alone would give no reason.
    EXPECT_EQ(sink->replies()[0].reason, "this computer is almost out of disk space");
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    expect_settled();
    // A disk stop ends the turn and not the session, which can take input again.
    EXPECT_EQ(session->state(), State::waiting);
}

TEST_F(TurnEndTest, ADrainThatComesLateSettlesAndOneThatNeverComesFails) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered after 12 s" : "never answered");
        // The event pump is held back, so the engine's answer arrives while its events stay
        // undrained and the turn end has to wait.
        start(stopping("end_turn"), nullptr, Pump::held);
        session->inner.with([](Inner& in) {
            in.busy = true;
            in.dispatching = request(7);
        });
        agents::task_group(runtime).spawn("turn", Session::run_turn(session, text("r7"), request(7)));
        // The drain's sleep is known by its length: the next wake-up lies exactly 10 s ahead of
        // the manual clock.
        const auto drain_sleeps = [&] { return clock->next_wake() == clock->monotonic_now() + 10s; };
        ASSERT_TRUE(support::wait_until([&] { return session->inner.with([](const Inner& in) { return in.turn_ending; }) &&
                                                     drain_sleeps(); }));
        // Time moves only after the sleep is in place. Advanced earlier, the clock would already
        // be past the 10 s when the sleep began, and the turn end would wait for another 10.
        clock->advance(10s);
        ASSERT_TRUE(support::wait_until([&] { return !lines("drain_slow").empty(); }));
        EXPECT_EQ(payload("drain_slow"), R"({"waited_secs":10})");
        if (answered) {
            clock->advance(2s);
            // The pump runs after 12 s in all, so the turn end is late but complete: the slow
            // drain is journalled and the turn still ends normally.
            run_pump(std::move(*held));
            ASSERT_TRUE(support::wait_until([&] { return !sink->replies().empty(); }));
            EXPECT_EQ(payload("turn_end"), R"({"stop_reason":"end_turn"})");
            // The reply goes out before the state settles.
            ASSERT_TRUE(support::wait_until([&] { return session->state() == State::waiting; }));
        } else {
            ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
            // With the 10 s already gone this makes 120 s in all, after which the drain is given
            // up and the session fails. The wait above makes sure that the next sleep has begun.
            clock->advance(110s);
            ASSERT_TRUE(support::wait_until([&] { return session->state() == State::failed; }));
            EXPECT_EQ(session->inner.with([](const Inner& in) { return in.detail; }),
                      "the agent event stream did not drain before turn completion");
            // A turn whose events never drained gets no end line, since its text may be
            // incomplete.
            EXPECT_TRUE(lines("turn_end").empty());
        }
        ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
        expect_settled();
    }
}

TEST_F(TurnEndTest, CommitsOfEachTurnAreRecordedOnce) {
    support::GitRepo repo;
    const auto base = repo.commit("base");
    start({{"prompts", {Json::object(), Json::object(), Json::object()}}}, [&](SessionSetup& setup) {
        setup.cwd = repo.path();
        // The environment is kept to these two entries. Git reads the user's settings from HOME,
        // so pointing it at the test's own folder keeps them out of the result.
        setup.git = gitwatch::Git::resolve({{"PATH", "/usr/bin:/bin"}, {"HOME", repo.root().string()}});
        setup.start_head = base;
    });
    std::vector<std::string> made;
    // The commits are made after the session took its base, so all 25 belong to the first turn;
    // that is more than the 20 a journal line lists.
    for (int i = 0; i < 25; ++i) made.push_back(repo.commit("change " + std::to_string(i)));
    run_taken(text("one"), owner_input("u-1"));
    const auto first = lines("commits");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload.at("count"), 25);
    // The count is the full 25 while the list stops at 20, newest first, so it runs from "change
    // 24" down to "change 5". The result given to the sink is cut the same way.
    ASSERT_EQ(first[0].payload.at("commits").size(), 20u);
    EXPECT_EQ(first[0].payload.at("commits")[0].at("sha"), made.back());
    EXPECT_EQ(first[0].payload.at("commits")[0].at("subject"), "change 24");
    EXPECT_EQ(first[0].payload.at("commits")[0].at("short"), made.back().substr(0, 12));
    ASSERT_EQ(sink->results().size(), 1u);
    EXPECT_EQ(sink->results()[0].count, 25u);
    EXPECT_EQ(sink->results()[0].commits.size(), 20u);
    // The base moves on to the newest commit, which is what keeps the next turn from recording the
    // same commits again.
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.commit_base; }), made.back());

    // Nothing new: no line, no result.
    run_taken(text("two"), owner_input("u-2"));
    EXPECT_EQ(lines("commits").size(), 1u);

    // A base that names no commit in the folder: nothing read, the base kept.
    const std::string gone(40, 'a');
    session->inner.with([&](Inner& in) { in.commit_base = gone; });
    repo.commit("after");
    run_taken(text("three"), owner_input("u-3"));
    EXPECT_EQ(lines("commits").size(), 1u);
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.commit_base; }), gone);
    // The session still lists the first turn's 20 commits; the third turn neither added to them
    // nor cleared them.
    EXPECT_EQ(session->commits().size(), 20u);
}

TEST_F(TurnEndTest, ClaudeHoldsItsQueueWhileItsOwnWorkRuns) {
    struct Case {
        engines::EngineId engine;
        bool cancel_during_hold;
        std::string hold;  // the "own_turn_hold" line, empty when there is none
    };
    // Without any update from the engine the hold lasts 5000 ms and ends as "settled"; a cancel
    // ends it at the next 100 ms step. Another engine does not hold its queue at all and leaves no
    // line.
    const Case cases[] = {
        {engines::EngineId::claude, false, R"({"ms":5000,"updates":0,"ended_by":"settled"})"},
        {engines::EngineId::claude, true, R"({"ms":100,"updates":0,"ended_by":"cancelled"})"},
        {engines::EngineId::codex, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.engine)) + (c.cancel_during_hold ? " cancel" : ""));
        // The first prompt takes 200 ms on the engine, which leaves time to mark its latest step
        // as background work before the answer arrives; the hold is decided after that answer.
        start({{"prompts", {{{"steps", {{{"wait", {{"ms", 200}}}}}}}, Json::object()}}},
              [&](SessionSetup& setup) { setup.engine = c.engine; });
        session->inner.with([](Inner& in) { in.queue.push_back(QueuedInput{.content = text("next"), .origin = request(8)}); });
        session->inner.with([](Inner& in) {
            in.busy = true;
            in.dispatching = request(7);
        });
        agents::task_group(runtime).spawn("turn", Session::run_turn(session, text("r7"), request(7)));
        // The engine's latest origin step was background work.
        ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));
        session->inner.with([](Inner& in) { in.absorb.last_origin = OriginClass::background; });
        if (!c.hold.empty()) {
            // The hold sleeps in steps of 100 ms, so a wake-up at exactly that distance shows that
            // it has begun.
            ASSERT_TRUE(support::wait_until([&] { return clock->next_wake() == clock->monotonic_now() + 100ms; }));
            EXPECT_EQ(prompts(), 1u);
            if (c.cancel_during_hold) {
                session->inner.with([](Inner& in) {
                    in.cancel_requested = true;
                    in.cancelling = true;
                });
                // One step is enough for the hold to see the cancel, hence "ms":100 in the
                // expected line.
                clock->advance(100ms);
            } else {
                // Fifty steps of 100 ms are the 5000 ms of the full hold.
                for (int i = 0; i < 50; ++i) {
                    // Either a new sleep has begun or the hold is over. Waiting for one of the two
                    // keeps the clock from moving between sleeps and the loop from hanging once
                    // there are no more.
                    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0 || !lines("own_turn_hold").empty(); }));
                    if (!lines("own_turn_hold").empty()) break;
                    clock->advance(100ms);
                }
            }
        }
        ASSERT_TRUE(support::wait_until([&] { return prompts() == 2; }));
        // For the engine without a hold both sides are empty, as payload gives an empty string
        // when there is no such line.
        EXPECT_EQ(payload("own_turn_hold"), c.hold);
        // The cancel was meant for the turn before. If its marks stayed, they would fall on the
        // queued input that has just started.
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.cancel_requested);
            EXPECT_FALSE(in.cancelling);
        });
        ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    }
}

TEST_F(TurnEndTest, TheHoldEndsWhenTheEnginesOwnTurnGoesQuiet) {
    const Json peer_usage = {{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 10},
                             {"_meta", {{"_claude/origin", {{"kind", "peer"}}}}}};
    // The turn's last update comes from a peer and not from the user's prompt, and that is what
    // starts the hold.
    start({{"prompts", {{{"steps", {{{"update", peer_usage}}}}}, Json::object()}}},
          [](SessionSetup& setup) { setup.engine = engines::EngineId::claude; });
    session->inner.with([](Inner& in) { in.queue.push_back(QueuedInput{.content = text("next"), .origin = request(8)}); });
    session->inner.with([](Inner& in) {
        in.busy = true;
        in.dispatching = request(7);
    });
    agents::task_group(runtime).spawn("turn", Session::run_turn(session, text("r7"), request(7)));
    ASSERT_TRUE(support::wait_until([&] { return clock->next_wake() == clock->monotonic_now() + 100ms; }));
    // The engine goes on with work of its own after answering.
    const auto before = session->inner.with([](const Inner& in) { return in.engine_updates; });
    // The channel is copied out under the lock and used after it is released, so the session can
    // take the lock while it handles the update.
    auto events = session->inner.with([](const Inner& in) { return in.events; });
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->send(acp::Update{.params = Json{{"sessionId", connection->second}, {"update", peer_usage}},
                                         .receipt = acp::next_receipt()}));
    // The clock has not moved since the hold began. Moving it before this update is counted could
    // let the hold run out as "settled" with no updates.
    ASSERT_TRUE(support::wait_until([&] { return session->inner.with([](const Inner& in) { return in.engine_updates; }) > before; }));
    // Fifty rounds reach the 5000 ms; the ten more are only slack, and the loop stops as soon as
    // the line is there.
    for (int i = 0; i < 60 && lines("own_turn_hold").empty(); ++i) {
        ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0 || !lines("own_turn_hold").empty(); }));
        if (lines("own_turn_hold").empty()) clock->advance(100ms);
    }
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 2; }));
    // The quiet time is the same 5000 ms as in a plain hold, but one update was seen during it, so
    // the end is put down to the engine's own turn.
    EXPECT_EQ(payload("own_turn_hold"), R"({"ms":5000,"updates":1,"ended_by":"own_turn_ended"})");
}

}  // namespace
}  // namespace corvane::agents::session::testing
