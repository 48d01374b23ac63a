// Cancels, interrupts, receipt latches and stalls of a live session on the
// scripted adapter with the recording sink and a manual clock: what the
// durable queue is told, what the engine is told, and how the turn ends.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/signin/local_secrets/scrubbed.h"
#include "session_turn_control_fixture.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using Receipt = RecordingSink::Receipt;

// The deadline table further down gives turns under the persona and agent anchors a stall
// deadline, and turns under the item anchor none.
const SessionAnchor persona{.kind = SessionAnchor::Persona{.group = 1, .persona = "helper"}};
const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const SessionAnchor item{.kind = SessionAnchor::Item{.group = 1, .id = 2}};

// Scripted as the text of a failed receipt and expected back word for word from the cancel calls
// and the session detail, so both sides must use this one constant.
constexpr std::string_view queue_full = "The input queue could not be saved.";

// Copies the text out inside with(), so nothing that points into the session's state outlives the
// call. A session without a detail gives nullopt, which is not the same as an empty text.
std::optional<std::string> detail_of(const Session& session) {
    return session.inner.with([](const Inner& in) { return in.detail ? std::optional{in.detail->text()} : std::nullopt; });
}

// Runs each test with an engine on the other end, so both halves of a cancel can be compared: the
// receipts in the sink and the session/cancel messages the engine received.
class Cancels : public TurnControlTest {};

TEST_F(Cancels, AnIdleSessionsQueueIsReceiptedDroppedAndTheEngineTold) {
    start();
    session->request_refresh();  // idle: the queue is held at once
    ASSERT_TRUE(Session::prompt_from(session, text("one"), owner_input("a")));
    ASSERT_TRUE(Session::prompt_from(session, text("two"), owner_input("b")));
    // Drops what starting and the two prompts recorded, so the exact comparison below sees only
    // what the cancel adds.
    sink->clear();

    ASSERT_TRUE(session->cancel());
    // Once by the cancel, once more as the queue is dropped.
    const std::vector<Receipt> cancelled{{owner_input("a"), "cancelled"}, {owner_input("b"), "cancelled"}};
    auto expected = cancelled;
    // The range comes from the const list because inserting a vector's own elements into itself
    // through its iterators is undefined. The result is a, b, a, b: four receipts for two inputs.
    expected.insert(expected.end(), cancelled.begin(), cancelled.end());
    EXPECT_EQ(sink->receipts(), expected);
    EXPECT_THAT(sink->ops(), Contains("cancel_unsent"));
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue.empty());
        // No turn is running whose end could clear the flag later, so the cancel has to leave it
        // clear itself.
        EXPECT_FALSE(in.cancel_requested);
    });
    mark();
    EXPECT_EQ(received("session/cancel"), 1u);
    ASSERT_EQ(payloads("cancel").size(), 1u);
    EXPECT_EQ(payloads("cancel")[0].dump(), "{}");
}

TEST_F(Cancels, AFailedReceiptStopsTheReceiptsAndTellsTheEngineNothing) {
    start();
    session->request_refresh();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Session::prompt_from(session, text(id), owner_input(id)));
    sink->clear();
    sink->script([](RecordingSink::Script& script) {
        // The list is used up in order, one entry for each receipt asked for: nullopt means saved,
        // an unexpected means the save failed. Here a is saved and b fails, so the first pass
        // stops before c. The drop then asks for a, b and c, which the script no longer makes
        // fail.
        script.input_receipts = {std::nullopt, std::unexpected(ReceiptError{.sentence = std::string{queue_full}})};
    });

    // The error reports the unsaved receipt; it does not mean the cancel had no effect. The queue
    // is still dropped, as the empty queue below shows. The sink records a receipt even when it is
    // scripted to fail, which is why b appears in the first pass too.
    EXPECT_EQ(session->cancel(), std::unexpected(std::string{queue_full}));
    // The third got no receipt before the failure; all three again as dropped.
    EXPECT_EQ(sink->receipts(),
              (std::vector<Receipt>{{owner_input("a"), "cancelled"}, {owner_input("b"), "cancelled"},
                                    {owner_input("a"), "cancelled"}, {owner_input("b"), "cancelled"},
                                    {owner_input("c"), "cancelled"}}));
    // The idle cancel above, with both receipts saved, does record this operation; one failed
    // receipt is enough to keep it out.
    EXPECT_THAT(sink->ops(), Not(Contains("cancel_unsent")));
    EXPECT_EQ(detail_of(*session), std::string{queue_full});
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.queue.empty(); }));
    mark();
    EXPECT_EQ(received("session/cancel"), 0u);
    EXPECT_TRUE(lines("cancel").empty());
}

TEST_F(Cancels, ARunningTurnKeepsTheCancelUntilItEnds) {
    start(waits_for_cancel());
    ASSERT_TRUE(Session::prompt_from(session, text("go"), owner_input("u")));
    ASSERT_TRUE(turn_started());
    // Held, so the engine's answer cannot settle the turn before the flags
    // are read; the dispatch may still hold it a moment after the prompt.
    std::optional<ConnectionSlot::Guard> held;
    // The guard is declared outside the lambda, so the poll that gets the lock keeps it until the
    // reset below.
    ASSERT_TRUE(support::wait_until([&] {
        held = session->conn.try_lock();
        return held.has_value();
    }));
    ASSERT_TRUE(session->cancel());
    // Both flags are read in a single with() call, so the pair describes one moment and not two.
    const auto flags = session->inner.with([](const Inner& in) { return std::pair{in.cancelling, in.cancel_requested}; });
    EXPECT_EQ(flags, std::pair(true, true));
    // Must come before the wait: while the guard is held, the engine's answer cannot settle the
    // turn and the session would stay busy.
    held.reset();
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"cancelled"})");
    // Both flags belong to the turn that ended. One left set would carry over to the next turn.
    session->inner.with([](const Inner& in) {
        EXPECT_FALSE(in.cancelling);
        EXPECT_FALSE(in.cancel_requested);
    });
}

TEST_F(Cancels, ACancelTheEngineCannotBeToldIsRefused) {
    // Held, so the closed connection below does not end the session first.
    start(Json::object(), nullptr, Pump::held);
    // The connection is still there, so the missing agent session id is the only thing that can
    // refuse this cancel.
    session->inner.with([](Inner& in) { in.acp_session_id.reset(); });
    EXPECT_EQ(session->cancel(), std::unexpected(std::string{"session has no agent session yet"}));
    // The id goes back before the connection is closed, so the next refusal comes from the failed
    // send and not from the check for an id.
    session->inner.with([&](Inner& in) { in.acp_session_id = connection->second; });
    support::run_task(runtime, connection->first.close(), 20s);
    EXPECT_EQ(session->cancel(), std::unexpected(std::string{"cancel: Internal error (-32603)"}));
    // The reverse of the first case: the id is set and the connection is gone. Each of the two
    // therefore has to have its own sentence.
    session->inner.with([](Inner& in) { in.acp.reset(); });
    EXPECT_EQ(session->cancel(), std::unexpected(std::string{"session is not running"}));
    EXPECT_TRUE(lines("cancel").empty());
}

TEST_F(Cancels, AnInterruptedTurnWhoseEngineIgnoresTheCancelFailsTheSession) {
    start(never_answers());
    ASSERT_TRUE(Session::prompt_from(session, text("go"), request(7)));
    ASSERT_TRUE(turn_started());
    // Request 8 is not the one running. The refusal must leave the turn untouched, or the call for
    // request 7 on the next line could not succeed.
    EXPECT_FALSE(session->interrupt_request(8, "cancelled by the requester"));
    ASSERT_TRUE(session->interrupt_request(7, "cancelled by the requester"));
    EXPECT_FALSE(session->interrupt_request(7, "cancelled by the requester")) << "a cancel is already pending";
    // Seen by the engine before the clock runs out its answer wait; once the
    // session fails, the engine may be gone before it read what was sent.
    ASSERT_TRUE(support::wait_until([&] { return received("session/cancel") == 1; }));

    // Only the manual clock can end this wait: the engine never answers, so the session fails when
    // its wait for the answer runs out.
    ASSERT_TRUE(drive([&] { return session->state() == State::failed; }));
    EXPECT_EQ(payloads("turn_interrupted")[0].dump(), R"({"request":7})");
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"interrupted"})");
    // The detail and the reply share the ending about the missing answer but begin differently:
    // the detail with a plain "cancelled", the reply below with the reason that was passed to
    // interrupt_request.
    EXPECT_EQ(detail_of(*session), "cancelled: the engine did not answer the cancel");
    // Still one: giving up on the engine does not send it a second cancel.
    EXPECT_EQ(received("session/cancel"), 1u);
    ASSERT_EQ(sink->replies().size(), 1u);
    EXPECT_EQ(sink->replies()[0].reason, "cancelled by the requester; the engine did not answer the cancel");
}

// The session's own state, set by hand, without an engine.
class Unconnected : public ::testing::Test {
protected:
    // Builds a fresh session and sink, so a table test calls it once per case. The clock is
    // assigned after edit has run, so a case cannot replace it. The state is set to waiting by
    // hand because no engine brings the session there, and the sink is cleared last so that later
    // checks start from nothing.
    void make(const std::function<void(SessionSetup&)>& edit = nullptr) {
        SessionSetup setup;
        if (edit) edit(setup);
        setup.clock = clock;
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
        session->inner.with([](Inner& in) { in.state = State::waiting; });
        sink->clear();
    }
    // Puts an input where a turn would have it: in turn_origin once started, in dispatching before
    // that. The session is busy either way, and the field not chosen keeps its value.
    void taken(const TurnOrigin& origin, bool started) {
        session->inner.with([&](Inner& in) {
            in.busy = true;
            if (started)
                in.turn_origin = origin;
            else
                in.dispatching = origin;
        });
    }
    // The journal's line kinds in the order written, duplicates included, so comparing with a
    // whole list also proves that nothing else was written.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines()) out.push_back(line.kind);
        return out;
    }

    // Made once for each test and shared by all its make() calls, so time moved in one case stays
    // moved in the next. Cases must measure from the current reading, not from zero.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(Unconnected, AnInterruptActsOnlyOnTheStartedTurnOfItsRequest) {
    struct Case {
        const char* name;
        std::function<void(Inner&)> set;
        bool acts;
    };
    // Every row starts as a started turn of request 7, and its function changes one thing. The
    // first row changes nothing and is the only one in which the interrupt acts.
    const Case cases[] = {
        {"started", [](Inner&) {}, true},
        {"still dispatching", [](Inner& in) { in.dispatching = request(7); }, false},
        {"ending", [](Inner& in) { in.turn_ending = true; }, false},
        {"already cancelling", [](Inner& in) { in.cancelling = true; }, false},
        {"another request", [](Inner& in) { in.turn_origin = request(8); }, false},
        {"ended", [](Inner& in) { in.state = State::exited; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Has to run before the row's own change, which may overwrite what it sets: "another
        // request" replaces the origin 7 with 8.
        taken(request(7), true);
        session->inner.with([&](Inner& in) { c.set(in); });
        EXPECT_EQ(session->interrupt_request(7, "cancelled by the requester"), c.acts);
        // Without a connection the engine is not told, and nothing says so.
        EXPECT_EQ(kinds(), c.acts ? std::vector<std::string>{"turn_interrupted"} : std::vector<std::string>{});
        // A refused interrupt leaves this flag clear, so the turn's later end is not taken for an
        // interrupted one.
        EXPECT_EQ(session->inner.with([](const Inner& in) { return in.interrupted; }), c.acts);
        if (c.acts) {
            EXPECT_THAT(sink->ops(), Contains("changed"));
        }
    }
}

TEST_F(Unconnected, AnOwnerInputIsWithdrawnWhereverItWaits) {
    struct Case {
        const char* name;
        std::function<void(Session&)> place;
        // Three outcomes: true when the input was withdrawn, false when there was nothing to
        // withdraw, and an error when the receipt could not be saved. The rows cover the first
        // two; the end of the test covers the third.
        std::expected<bool, std::string> answer;
        std::vector<Receipt> receipts;
        bool flags;
    };
    const auto queued = [](Session& s) { s.inner.with([](Inner& in) { in.queue.push_back({text("x"), owner_input("i")}); }); };
    // A queued input is simply removed, so no flags are set. A taken one has already left the
    // queue, so its cancel is carried by the two flags. In an ended session even an input that is
    // still queued gets false and no receipt.
    const Case cases[] = {
        {"queued", queued, true, {{owner_input("i"), "cancelled"}}, false},
        {"taken", [&](Session&) { taken(owner_input("i"), false); }, true, {{owner_input("i"), "cancelled"}}, true},
        {"unknown", [](Session&) {}, false, {}, false},
        {"ended", [&](Session& s) { queued(s); s.inner.with([](Inner& in) { in.state = State::failed; }); }, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Queued first, so in the queued row the input to withdraw is not at the front and has to
        // be found by its origin.
        session->inner.with([](Inner& in) { in.queue.push_back({text("y"), owner_input("other")}); });
        c.place(*session);
        EXPECT_EQ(session->interrupt_owner_input("i"), c.answer);
        EXPECT_EQ(sink->receipts(), c.receipts);
        session->inner.with([&](const Inner& in) {
            EXPECT_EQ(in.cancelling, c.flags);
            EXPECT_EQ(in.cancel_requested, c.flags);
            const auto others = std::count_if(in.queue.begin(), in.queue.end(),
                                              [](const QueuedInput& entry) { return entry.origin == owner_input("other"); });
            EXPECT_EQ(others, 1) << "the other input keeps its place";
            // Checked only after a withdrawal, because the ended row puts a second entry in the
            // queue.
            if (c.answer == std::expected<bool, std::string>{true}) {
                EXPECT_EQ(in.queue.size(), 1u);
            }
        });
    }

    make();
    queued(*session);
    sink->script([](RecordingSink::Script& script) {
        // Unlike the list input_receipts, this single answer is not used up: it serves each
        // receipt asked for until the script changes it.
        script.input_receipt = std::unexpected(ReceiptError{.sentence = std::string{queue_full}});
    });
    // The receipt comes before the removal. Removing the input first would lose it here while the
    // durable queue still counted it as waiting.
    EXPECT_EQ(session->interrupt_owner_input("i"), std::unexpected(std::string{queue_full}));
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.queue.size(); }), 1u) << "nothing changed";
}

TEST_F(Unconnected, ACancelledUnstartedRequestIsOwedAFailedReplyOnlyWhenItWasAcknowledged) {
    struct Case {
        const char* name;
        std::uint8_t version;
        std::optional<TurnAck> ack;
        bool replied;
    };
    // The first row meets all the conditions: a nonzero recovery version, an acknowledgement of
    // this same request, and a turn number other than 0. Each later row breaks one of them, and
    // that alone is enough to owe no reply.
    const Case cases[] = {
        {"acknowledged, durable", 1, TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3}, true},
        {"not durable", 0, TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3}, false},
        {"turn 0", 1, TurnAck{.prompt = std::nullopt, .request = 7, .turn = 0}, false},
        {"another request", 1, TurnAck{.prompt = std::nullopt, .request = 8, .turn = 3}, false},
        {"never acknowledged", 1, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        sink->script([&](RecordingSink::Script& script) { script.recovery_version = c.version; });
        Session::settle_cancelled_turn(session, request(7), c.ack);
        EXPECT_EQ(sink->input_results().size(), c.replied ? 1u : 0u);
        ASSERT_EQ(sink->replies().size(), c.replied ? 1u : 0u);
        if (c.replied) {
            // The turn number 3 comes from the acknowledgement, as the request never got a turn
            // that could supply one. The text is empty because nothing ran.
            EXPECT_EQ(to_json(sink->replies()[0]).dump(),
                      R"({"request":7,"turn":3,"text":"","stop_reason":"failed","reason":"the request was cancelled before its turn started"})");
        }
        // The refusal is journalled in every row; only the reply depends on the acknowledgement.
        EXPECT_THAT(kinds(), Contains("turn_refused"));
    }
}

// The person's cancel drops two queued requests while the queue stops
// taking writes: only the one whose cancel the queue saved is reported
// failed; the other is still queued there, and is reported once the
// recovery tick's retry saves its cancel, and only then. A cancel the drop
// itself saved is reported there, and never again. Each report names the
// attempt it answers, so one for an attempt the platform has replaced is
// refused rather than taken for the request.
TEST_F(Unconnected, ACancelReportsEachDroppedRequestOnceItsCancelIsSaved) {
    const auto full = std::unexpected(ReceiptError{.sentence = std::string{queue_full}});
    const auto asked = [](std::uint64_t id, std::string attempt) {
        TurnOrigin::Request asked;
        asked.request = id;
        asked.attempt = std::move(attempt);
        return TurnOrigin{std::move(asked)};
    };
    for (const bool drop_saves : {false, true}) {
        SCOPED_TRACE(drop_saves ? "the drop saves the second cancel" : "the retry saves it");
        make();
        session->inner.with([&](Inner& in) {
            in.queue.push_back({text("a"), asked(5, "a1")});
            in.queue.push_back({text("b"), asked(6, "a3")});
        });
        // Traced for the inputs a and b: the cancel saves a and fails on b, then the drop saves a.
        // The drop's receipt for b takes the fourth entry if there is one and otherwise falls back
        // to input_receipt, which fails. That fallback also meets the first retry below.
        sink->script([&](RecordingSink::Script& script) {
            // The cancel's receipts, then the dropped queue's.
            script.input_receipts = {std::nullopt, full, std::nullopt};
            if (drop_saves) script.input_receipts.emplace_back(std::nullopt);
            script.input_receipt = full;
        });
        using Reported = std::pair<std::uint64_t, std::optional<std::string>>;
        // Reads all replies since make() on each call, so a repeated report shows up as an extra
        // pair and a missing one as a shorter list.
        const auto reported = [&] {
            std::vector<Reported> out;
            for (const auto& reply : sink->replies()) {
                EXPECT_EQ(reply.stop_reason, "failed");
                out.emplace_back(reply.request, reply.attempt);
            }
            return out;
        };
        const std::vector<Reported> first{{5, "a1"}};
        const std::vector<Reported> both{{5, "a1"}, {6, "a3"}};
        // An error in both rounds, because b's receipt already failed in the first pass. That the
        // drop saves it afterwards does not change the answer.
        EXPECT_EQ(session->cancel(), std::unexpected(std::string{queue_full}));
        EXPECT_EQ(reported(), drop_saves ? both : first);
        // The store still refuses writes, so this succeeds only when nothing is left to save. In
        // the other round b is still pending, and the failed attempt must not report it.
        EXPECT_EQ(session->save_cancellations().has_value(), drop_saves);
        EXPECT_EQ(reported(), drop_saves ? both : first);

        sink->script([](RecordingSink::Script& script) { script.input_receipt = std::nullopt; });
        EXPECT_TRUE(session->save_cancellations());
        EXPECT_EQ(reported(), both);
        EXPECT_EQ(session->store_latch(), LatchState::none);
        // A second call after everything is saved still succeeds but finds nothing pending. The
        // list checked next would have a third entry if request 6 were reported again.
        EXPECT_TRUE(session->save_cancellations());
        EXPECT_EQ(reported(), both);
    }
}

// The person's cancel drops a queued request while the queue stops taking
// writes; the queue still holds it queued, so it runs meanwhile and its turn
// answers it. The cancel saved late finds the input started: whether the
// drop or the recovery tick's retry finds it so, the cancel is settled and
// no failure is reported for the request.
TEST_F(Unconnected, ACancelOfARequestThatStartedMeanwhileReportsNoFailure) {
    const auto full = std::unexpected(ReceiptError{.sentence = std::string{queue_full}});
    // The kind tells the two errors apart. An answered receipt means the cancel came too late and
    // is finished with; one without that kind means the write failed and must be tried again.
    const auto started =
        std::unexpected(ReceiptError{.kind = ReceiptError::Kind::answered, .sentence = "answered"});
    for (const bool drop_finds_it : {false, true}) {
        SCOPED_TRACE(drop_finds_it ? "the drop finds it started" : "the retry finds it started");
        make();
        session->inner.with([&](Inner& in) { in.queue.push_back({text("a"), request(6)}); });
        // With drop_finds_it false, the cancel and the drop both fail to write and the retry meets
        // the started input. With it true, the drop meets it already and the retry has nothing
        // left to do.
        sink->script([&](RecordingSink::Script& script) {
            // The cancel's receipt, then the dropped queue's.
            script.input_receipts = {full, drop_finds_it ? started : full};
            script.input_receipt = started;
        });
        EXPECT_EQ(session->cancel(), std::unexpected(std::string{queue_full}));
        EXPECT_TRUE(session->save_cancellations());
        EXPECT_EQ(session->store_latch(), LatchState::none);
        EXPECT_TRUE(sink->replies().empty());
    }
}

TEST_F(Unconnected, ALatchedCancelWaitsForItsReceiptAndLiftsOnlyTheHoldItSet) {
    for (const bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "the queue was held already" : "the latch held the queue");
        make();
        sink->script([](RecordingSink::Script& script) {
            script.recovery_version = 1;
            script.input_receipt = std::unexpected(ReceiptError{.sentence = "first failure"});
        });
        // Sets by hand what a person's cancel of a taken input leaves behind, with the queue hold
        // as the one thing that differs between the rounds.
        session->inner.with([&](Inner& in) {
            in.queue_hold = held_before;
            in.cancelling = true;
            in.cancel_requested = true;
        });
        taken(request(5), false);
        // True although the receipt failed: the turn will not start, and the cancel waits in the
        // latch for its receipt.
        ASSERT_TRUE(Session::stop_cancelled_unstarted_turn(session, request(5), TurnAck{.prompt = std::nullopt, .request = 5, .turn = 2}));
        session->inner.with([&](Inner& in) {
            ASSERT_TRUE(in.cancel_latch);
            // The latch remembers whether it was the one to set the hold. With the queue free
            // before, hold_set is true and finishing lifts the hold; with the queue held before,
            // it is false and the hold must outlast the latch.
            EXPECT_EQ(in.cancel_latch->hold_set, !held_before);
            EXPECT_TRUE(in.queue_hold);
            // The session keeps the input as taken while the latch waits. If it looked idle here,
            // another input could be taken before the cancel is settled.
            EXPECT_TRUE(in.busy);
            EXPECT_EQ(in.dispatching, request(5));
            // Resolved first, before the dispatch receipt's latch.
            in.recovery_required = true;
        });
        EXPECT_EQ(session->store_latch(), LatchState::cancel_latch);
        session->inner.with([](Inner& in) { in.recovery_required = false; });
        EXPECT_EQ(detail_of(*session), "first failure");

        sink->script([](RecordingSink::Script& script) {
            script.input_receipt = std::unexpected(ReceiptError{.sentence = "again"});
        });
        // A failed retry keeps the latch for the next one. It may replace the detail because that
        // text is still the one the latch itself wrote.
        EXPECT_FALSE(Session::finish_latched_cancel(session));
        EXPECT_EQ(detail_of(*session), "again");
        // A detail someone else set since is left alone.
        session->inner.with([](Inner& in) { in.detail = local_secrets::scrubbed("other"); });
        sink->script([](RecordingSink::Script& script) {
            script.input_receipt = std::unexpected(ReceiptError{.sentence = "third"});
        });
        EXPECT_FALSE(Session::finish_latched_cancel(session));
        EXPECT_EQ(detail_of(*session), "other");

        sink->script([](RecordingSink::Script& script) { script.input_receipt = std::nullopt; });
        EXPECT_TRUE(Session::finish_latched_cancel(session));
        EXPECT_EQ(session->store_latch(), LatchState::none);
        session->inner.with([&](const Inner& in) {
            // The free queue is free again and the held one is still held, as hold_set recorded.
            EXPECT_EQ(in.queue_hold, held_before);
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_FALSE(in.cancelling);
        });
        // The acknowledged request's failed reply, then its refusal.
        ASSERT_EQ(sink->replies().size(), 1u);
        // Turn 2 comes from the acknowledgement given when the turn was stopped, so the latch has
        // to keep it through the failed retries.
        EXPECT_EQ(sink->replies()[0].turn, 2u);
        EXPECT_THAT(kinds(), Contains("turn_refused"));
        EXPECT_FALSE(Session::finish_latched_cancel(session)) << "nothing left to finish";
    }
}

// A cancel of a taken input whose receipt finds it answered (its turn
// started elsewhere, or restart recovery or a notice the platform took ended
// it): the session drops its copy, holds nothing and reports nothing, whether
// the stop or the latch's retry finds it so. Read as unsaved, it latched the
// queue until the person closed the session, retried every tick.
TEST_F(Unconnected, ACancelOfATakenInputFoundAnsweredNeitherLatchesNorReports) {
    const auto answered = std::unexpected(ReceiptError{.kind = ReceiptError::Kind::answered, .sentence = "answered"});
    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried ? "the latch's retry finds it answered" : "the stop finds it answered");
        make();
        sink->script([&](RecordingSink::Script& script) {
            script.recovery_version = 1;
            // The plain failure makes the stop latch, so that a retry exists at all. The answered
            // receipt settles the cancel at once, without a latch.
            script.input_receipt = retried ? std::unexpected(ReceiptError{.sentence = std::string{queue_full}}) : answered;
        });
        session->inner.with([&](Inner& in) {
            in.cancelling = true;
            in.cancel_requested = true;
        });
        taken(request(5), false);
        // True in both rounds: the turn is stopped whether its receipt was unsaved or found
        // answered.
        ASSERT_TRUE(Session::stop_cancelled_unstarted_turn(session, request(5),
                                                           TurnAck{.prompt = std::nullopt, .request = 5, .turn = 2}));
        if (retried) {
            ASSERT_EQ(session->store_latch(), LatchState::cancel_latch);
            sink->script([&](RecordingSink::Script& script) { script.input_receipt = answered; });
            EXPECT_TRUE(Session::finish_latched_cancel(session));
        }
        EXPECT_EQ(session->store_latch(), LatchState::none);
        session->inner.with([&](const Inner& in) {
            EXPECT_FALSE(in.queue_hold);
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_FALSE(in.cancelling || in.cancel_requested);
        });
        // The recovery version is 1 and turn 2 was acknowledged, which would owe a failed reply
        // had the cancel been saved. The answered receipt rules that out, since a reply here would
        // be a second answer to the same request.
        EXPECT_TRUE(sink->replies().empty());
        EXPECT_TRUE(sink->input_results().empty());
        EXPECT_THAT(kinds(), Not(Contains("turn_refused")));
    }
}

TEST_F(Unconnected, AReceiptLatchIsGivenUpOnlyWhileNothingRuns) {
    make();
    session->inner.with([](Inner& in) {
        in.recovery_required = true;
        in.busy = true;
    });
    EXPECT_EQ(session->store_latch(), LatchState::receipt_latch);
    // Giving up the latch is refused while a turn is busy, and the refusal changes nothing: the
    // flag is still set afterwards.
    EXPECT_FALSE(Session::take_receipt_latch(session));
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.recovery_required; }));

    session->inner.with([](Inner& in) {
        in.busy = false;
        in.unsaved_results.push_back(PendingResult{.origin = request(3), .result = std::nullopt, .final = true, .completion = std::nullopt});
    });
    // The unsaved result is saved on the way; the queue stays held for the restart.
    EXPECT_TRUE(Session::take_receipt_latch(session));
    session->inner.with([](const Inner& in) {
        EXPECT_FALSE(in.recovery_required);
        EXPECT_TRUE(in.unsaved_results.empty());
    });
}

// ---- stalls

TEST_F(Unconnected, OnlyRunningAgentAndPersonaTurnsHaveDeadlines) {
    struct Case {
        const char* name;
        SessionAnchor anchor;
        engines::EngineId engine;
        State state;
        TurnOrigin origin;
        bool stall;
        bool absorbed;
    };
    // The codex row differs from the first only in its engine, which shows that the absorbed
    // deadline depends on the engine while the stall deadline does not. The waiting row is busy
    // with a turn as well, but without the running state it has neither.
    const Case cases[] = {
        {"claude agent request", agent, engines::EngineId::claude, State::running, request(4), true, true},
        {"persona owner turn", persona, engines::EngineId::claude, State::running, owner_input("u"), true, false},
        {"codex agent request", agent, engines::EngineId::codex, State::running, request(4), true, false},
        {"waiting", agent, engines::EngineId::claude, State::waiting, request(4), false, false},
        {"an item", item, engines::EngineId::claude, State::running, request(4), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make([&](SessionSetup& setup) {
            setup.anchor = c.anchor;
            setup.engine = c.engine;
            setup.limits.stall = 90s;
        });
        const auto start = clock->monotonic_now();
        session->inner.with([&](Inner& in) {
            in.state = c.state;
            in.busy = true;
            in.turn_origin = c.origin;
            in.last_activity = start;
            // Five seconds apart from last_activity, so the expected values show where each
            // deadline is measured from: the stall at start + 90 s from the last activity, the
            // absorbed one at start + 5 s + 120 s = start + 125 s from the quiet.
            in.absorb.quiet_since = start + 5s;
        });
        EXPECT_EQ(session->stall_deadline(), c.stall ? std::optional{start + 90s} : std::nullopt);
        EXPECT_EQ(session->absorbed_deadline(), c.absorbed ? std::optional{start + 125s} : std::nullopt);
        if (!c.absorbed) continue;
        // Uses up the turn's one absorption. The deadline must disappear even though quiet_since
        // is still set, or the same turn would be cancelled again.
        session->absorbed_cancel();
        EXPECT_EQ(session->absorbed_deadline(), std::nullopt) << "at most once a turn";
    }
}

TEST_F(Unconnected, AStallTextGoesToTheDetailOnlyOnThePersonsOwnTurn) {
    struct Case {
        const char* name;
        TurnOrigin origin;
        std::optional<std::string> reason;
        std::string text;
        const char* line;
    };
    // The clock moves 600 s, yet the text says 20 min: the measured silence goes into silent_secs,
    // not into the wording. A given reason replaces the wording entirely, as in the blocked row.
    const Case cases[] = {
        {"request", request(4), std::nullopt, "no output for 20 min", R"({"silent_secs":600,"request":4})"},
        {"owner", owner_input("u"), std::nullopt, "no output for 20 min", R"({"silent_secs":600,"request":null})"},
        {"blocked", request(4), "a program waits", "a program waits", R"({"silent_secs":600,"request":4})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make([](SessionSetup& setup) { setup.anchor = agent; });
        session->inner.with([&](Inner& in) {
            in.busy = true;
            in.turn_origin = c.origin;
            in.last_activity = clock->monotonic_now();
        });
        clock->advance(600s);
        // The counter keeps running across sessions, so only its difference can be checked.
        const auto before = STALLED_TURNS.load();
        session->stall_cancel_for(c.reason);
        EXPECT_EQ(STALLED_TURNS.load(), before + 1);
        session->inner.with([&](const Inner& in) {
            EXPECT_TRUE(in.cancelling);
            EXPECT_EQ(in.interrupt_reason, c.text);
            // A request's text stays in interrupt_reason and leaves the detail empty; for the
            // owner's turn the same text goes to both.
            EXPECT_EQ(in.detail, c.origin.request() ? std::nullopt : std::optional{c.text});
        });
        ASSERT_EQ(sink->lines().size(), 1u);
        EXPECT_EQ(sink->lines()[0].payload.dump(), c.line);
    }
}

// Seconds that divide evenly by 60 are given in minutes: 1200 / 60 = 20. A remainder keeps the
// seconds, so 90 s is not rounded to 1 or 2 min.
TEST(SilenceText, WholeMinutesOrSeconds) {
    EXPECT_EQ(silence_text(1200s), "20 min");
    EXPECT_EQ(silence_text(120s), "2 min");
    EXPECT_EQ(silence_text(90s), "90 s");
    EXPECT_EQ(silence_text(30s), "30 s");
}

class Stalls : public TurnControlTest {};

TEST_F(Stalls, ASilentPersonaTurnIsCancelledAndThenFailed) {
    start(never_answers(), [](SessionSetup& setup) {
        setup.anchor = persona;
        setup.limits.stall = 90s;
    });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), owner_input("u")));
    ASSERT_TRUE(turn_started());
    // The stall's cancel reaches the engine while the answer wait sleeps.
    ASSERT_TRUE(drive([&] { return !lines("turn_stalled").empty(); }));
    // Waited for before the clock is driven on, because the next step lets the answer wait run out
    // and fails the session.
    ASSERT_TRUE(support::wait_until([&] { return received("session/cancel") == 1; }));
    // The failure is journalled after the state changes in memory.
    ASSERT_TRUE(drive([&] {
        for (const auto& payload : payloads("state"))
            if (payload.at("state") == "failed") return true;
        return false;
    }));

    ASSERT_EQ(payloads("turn_stalled").size(), 1u);
    EXPECT_EQ(payloads("turn_stalled")[0].dump(), R"({"silent_secs":90,"request":null})");
    EXPECT_EQ(received("session/cancel"), 1u);
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"stalled"})");
    // The turn's end is journalled before the session's failure.
    std::vector<std::string> order;
    for (const auto& line : sink->lines())
        if (line.kind == "turn_end" || (line.kind == "state" && line.payload.at("state") == "failed"))
            order.push_back(line.kind);
    EXPECT_EQ(order, (std::vector<std::string>{"turn_end", "state"}));
    // The 90 s is the limit set for this session, written by the rule tested above: not a whole
    // number of minutes, so seconds.
    EXPECT_EQ(detail_of(*session), "stalled: no output for 90 s and no answer to the cancel");
}

TEST_F(Stalls, AnItemSessionIsNeverStalled) {
    start(waits_for_cancel(), [](SessionSetup& setup) {
        setup.anchor = item;
        setup.limits.stall = 90s;
    });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), owner_input("u")));
    ASSERT_TRUE(turn_started());
    // Ten re-checks of the wait, three times the stall interval.
    for (int i = 0; i < 10; ++i) {
        // The step only counts if someone is already asleep on the clock. Moved earlier, the wait
        // would begin at the later time and the 30 s would be lost.
        ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
        clock->advance(30s);
    }
    // Waits until the last step's re-check is over and the session sleeps again, so a stall it
    // might have caused would already be journalled.
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    EXPECT_TRUE(lines("turn_stalled").empty());
    mark();
    EXPECT_EQ(received("session/cancel"), 0u);
    EXPECT_EQ(session->state(), State::running);
}

TEST_F(Stalls, AQuietClaudeRequestTurnIsAbsorbedOnce) {
    start(waits_for_cancel(), [](SessionSetup& setup) {
        setup.anchor = agent;
        setup.engine = engines::EngineId::claude;
    });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), request(4)));
    ASSERT_TRUE(turn_started());
    session->inner.with([&](Inner& in) { in.absorb.quiet_since = clock->monotonic_now(); });
    // The deadline has just appeared under a wait that began without it, so the waiter has to be
    // woken to work it out again. The notification must follow the change, or the waiter could
    // read the old state.
    session->absorbed.notify_one();
    // Past the deadline only: the engine answers the cancel on its own time.
    ASSERT_TRUE(drive([&] { return !lines("turn_absorbed").empty(); }));
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));

    ASSERT_EQ(payloads("turn_absorbed").size(), 1u);
    EXPECT_EQ(payloads("turn_absorbed")[0].dump(), R"({"request":4,"armed_secs":120})");
    EXPECT_EQ(received("session/cancel"), 1u);
    // The engine was sent a cancel, yet the turn counts as a normal end marked as absorbed, and
    // the session goes back to waiting instead of failing.
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"end_turn","absorbed":true})");
    EXPECT_EQ(session->state(), State::waiting);
}

}  // namespace
}  // namespace corvane::agents::session::testing
