// Restart recovery over the real input queue and session index in a
// temporary folder: reconcile errors and settlements, classification and
// session-row texts.

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "framework/app.h"
#include "recovery_fixture.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::recovery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;
using testing::reconcile_route;
using testing::RecoveryTest;
using testing::request_origin;
using testing::user;

// Feeds one reconcile error to each saved input and checks both sides of the result: the failure
// handed to the caller, and what the store keeps. The three flags separate a settled request
// (refused), one that stays and counts (held), and one that stays without counting (uncounted).
TEST_F(RecoveryTest, ReconcileErrorsSettleCountOrHold) {
    struct Case {
        std::string_view name;
        recovery_wire::Error error;
        // The count saved before the error arrives. With 9, an unreadable answer makes it 10 and
        // settles the request; with 8, an unavailable platform leaves it at 8.
        std::uint32_t attempts_before;
        std::string message;
        bool refused, held, uncounted;
        std::string state_after;
        std::uint32_t attempts_after;
    };
    const std::string not_answering =
        "Corvane is not answering the saved request's recovery; it will wait and retry. No prompt was sent.";
    // A 409 settles at once and leaves the count at 0, since the platform's own refusal needs no
    // repeated answers. The 401 shares the unavailable platform's message because neither says
    // anything about the request.
    const Case cases[] = {
        {"409 settles", {0, 409}, 0, "Corvane refused the saved request's recovery (409); it is never sent here.",
         true, false, false, "completed", 0},
        {"404 holds and counts", {0, 404}, 0,
         "Corvane could not confirm this saved request. Check API recovery support or Stop this recovery; no prompt "
         "was sent.",
         false, true, false, "uncertain", 1},
        {"unavailable at 8 counts nothing", {2, 0}, 8, not_answering, false, false, true, "uncertain", 8},
        {"401 is not answering", {0, 401}, 0, not_answering, false, false, true, "uncertain", 0},
        // Settled unconfirmed: no refusal is kept, so the request's next
        // offer is told as the reconcile ceiling's.
        {"unreadable at 9 settles after 10 answers", {1, 0}, 9,
         "Corvane did not confirm the saved request after 10 answers; it is never sent here.", true, false, false,
         "completed", 10},
    };
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
        // Each case gets its own request number, 10 + i, so the inputs live side by side in one
        // store and settling one can't disturb another. The same number is passed to
        // status_refused below.
        inputs.push_back(input("s1", request_origin(10 + i), "uncertain"));
        inputs.back().reconcile_attempts = cases[i].attempts_before;
    }
    boot({.operations = {}, .inputs = inputs});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto failure = status_refused(refresh(), inputs[i], 10 + i, c.error);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.refused, c.refused);
        EXPECT_EQ(failure.held, c.held);
        EXPECT_EQ(failure.uncounted, c.uncounted);
        const auto after = saved(inputs[i].origin);
        // Stops the test when the input is gone, because the checks below dereference it.
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state.word(refresh_store::input_state_words), c.state_after);
        EXPECT_EQ(after->reconcile_attempts, c.attempts_after);
        if (c.refused) {
            // Two cases report refused, but only the 409 keeps its sentence on the record. The one
            // that reached 10 answers stores none, and the store tells them apart by it:
            // refused_told for the first, exhausted for the second.
            EXPECT_EQ(after->refusal, c.attempts_after == 10 ? std::nullopt : std::optional{c.message});
            const auto standing = refresh().with_store([&](const refresh_store::Store& store) {
                return store.held(inputs[i].source, inputs[i].origin).standing;
            });
            EXPECT_EQ(standing, c.attempts_after == 10 ? refresh_store::Standing::exhausted
                                                       : refresh_store::Standing::refused_told);
        }
    }
}

// Gives up on four interrupted inputs that differ only in state and in whether they are held live.
// Just the two queued ones change, each in its own way; the dispatched and the cancelled one must
// come through untouched.
TEST_F(RecoveryTest, GiveUpParksWhatIsHeldLiveAndSettlesOnlyInterruptedQueuedInputs) {
    auto live = input("s1", request_origin(1));
    live.interrupted = true;
    // This flag is the only difference from the plain queued input below. It says the request is
    // still held live, so giving up parks it with a sentence where the plain one is completed.
    live.held_live = true;
    auto plain = input("s1", request_origin(2));
    plain.interrupted = true;
    auto dispatched = input("s1", request_origin(3), "dispatched");
    dispatched.interrupted = true;
    auto cancelled = input("s1", request_origin(4), "cancelled");
    cancelled.interrupted = true;
    // A cancellation that is still pending has its own path to the end. Giving up must not
    // overwrite it with another outcome.
    cancelled.cancel_pending = true;
    boot({.operations = {}, .inputs = {live, plain, dispatched, cancelled}});
    for (const auto& in : {live, plain, dispatched, cancelled}) give_up(*app_, provenance(), in.origin);

    EXPECT_EQ(saved(live.origin)->state, refresh_store::InputState::parked);
    EXPECT_EQ(saved(live.origin)->refusal, "Corvane still held the saved request live after 30 minutes of refused "
                                           "transfers; it is parked here and never sent.");
    // Settled unconfirmed: no notice was sent, and the next offer sends one.
    EXPECT_EQ(saved(plain.origin)->state, refresh_store::InputState::completed);
    EXPECT_EQ(saved(plain.origin)->refusal, std::nullopt);
    EXPECT_EQ(refresh().with_store([&](const refresh_store::Store& store) {
        return store.held(provenance(), plain.origin).standing;
    }), refresh_store::Standing::exhausted);
    // Whole records are compared, so a change to any field fails, not just one to the state.
    EXPECT_EQ(*saved(dispatched.origin), dispatched);
    EXPECT_EQ(*saved(cancelled.origin), cancelled);
}

// Takes conclude through its three answers on one operation: open while an interrupted input is
// unsettled, nothing when no sentence is given, and concluded once there is one. The order
// matters, because the last call ends the operation.
TEST_F(RecoveryTest, ConcludeWaitsForInterruptedOpenInputs) {
    auto waiting = input("s1", request_origin(1), "awaiting_reply");
    waiting.interrupted = true;
    auto op = operation("op", "s1", "t1", "blocked", true);
    // The second input is queued but not interrupted, and it stays that way to the end. That
    // conclude still succeeds shows that only interrupted inputs hold an operation open.
    boot({.operations = {op}, .inputs = {waiting, input("s1", request_origin(2))}});
    auto concluded = [&](std::optional<std::string> text) {
        return refresh().with_store(
            [&](refresh_store::Store& store) { return conclude(store, op, text); });
    };
    EXPECT_EQ(concluded("done"), Concluded::open);
    refresh().with_store([&](refresh_store::Store& store) {
        // Settling the awaiting input removes the one thing that kept the operation open. No
        // notice is marked as owed for it.
        ASSERT_TRUE(store.settle_refused(waiting.source, waiting.origin, "x", refresh_store::Owed::no));
    });
    // Without a sentence the call reports nothing and leaves the operation as it was, which is why
    // the next call can still conclude it.
    EXPECT_EQ(concluded(std::nullopt), Concluded::nothing);
    EXPECT_EQ(concluded("done"), Concluded::concluded);
    EXPECT_EQ(queue().operations[0].phase, refresh_store::Phase::cancelled);
    EXPECT_EQ(queue().operations[0].detail, "done");
}

// One pass of classify over sessions that ended for different reasons. What happens to an input
// depends on its session's state and stop reason, on whether the input had started, and on whose
// request it was; only "a" and "c" end up with a recovery.
TEST_F(RecoveryTest, ClassificationReturnsSuppressesOrOpensOneOperationPerEndedSession) {
    // "b" handed over to "c" by a finished refresh: its inputs belong to "c".
    auto on_a = input("a", request_origin(1));
    auto on_b = input("b", request_origin(2));
    auto quit_queued = input("q", request_origin(3));
    auto quit_dispatched = input("q", request_origin(4), "dispatched");
    quit_dispatched.interrupted = true;
    // A close cut off before its turn's answer was saved: nothing will run
    // the turn again, so its request is owed the stopped turn's notice; the
    // person's own prompt owes no one, and its record ends without one.
    auto closed_dispatched = input("o", request_origin(8), "dispatched");
    auto closed_uncertain = input("o", request_origin(9), "uncertain");
    auto closed_own = input("o", TurnOrigin{TurnOrigin::OwnerInput{.input = "i1"}}, "dispatched");
    // The update exit gave back what never started; a turn its close cut
    // off owes its own "app_update" notice; a turn that ended before it has
    // its reply, still to be posted, which start-up's refill posts.
    auto updated = input("u", request_origin(5));
    auto updated_cut = input("u", request_origin(11), "dispatched");
    auto updated_replied = input("u", request_origin(10), "awaiting_reply");
    updated_replied.reply = session::ReplyFact{.request = 10, .turn = 40, .attempt = "a1", .context_supplied = true,
                                               .text = "done", .completion_text = "done", .stop_reason = "end_turn",
                                               .reason = std::nullopt};
    auto older_epoch = input("e", request_origin(6));
    // Saved under epoch 2 while the default provenance is epoch 3. Its session did fail, yet the
    // input must neither open an operation nor be changed.
    older_epoch.source = provenance(2);
    auto running = input("r", request_origin(7));
    // The third value is the stop reason. Rows without one count as interrupted, while "quit",
    // "app_update" and "owner" mark deliberate stops whose inputs are cancelled, returned or
    // completed rather than recovered. "b" has no row of its own, since its inputs now belong to
    // "c".
    const std::vector<journal::IndexEntry> rows{row("a", "failed"), row("c", "exited"), row("q", "failed", "quit"),
                                                row("u", "failed", "app_update"), row("e", "failed"),
                                                row("r", "running"), row("o", "exited", "owner")};
    boot({.operations = {operation("refresh", "b", "c", "complete")},
          .inputs = {on_a, on_b, quit_queued, quit_dispatched, updated, updated_cut, updated_replied, older_epoch,
                     running, closed_dispatched, closed_uncertain, closed_own}},
         rows);
    const auto accounts = app_->state<profiles::ProfilesState>().profiles.copy();
    // Kept as a lambda because the same pass runs twice: once to classify, and again at the end to
    // show that repeating it changes nothing.
    auto classified = [&] {
        return refresh().with_store(
            [&](refresh_store::Store& store) { return classify(store, rows, accounts, data_dir()); });
    };
    ASSERT_TRUE(classified());

    const auto data = queue();
    // The refresh put in at boot plus one recovery each for "a" and "c". ASSERT protects the
    // indexing below.
    ASSERT_EQ(data.operations.size(), 3U);
    std::set<std::string> sources;
    // Starts at 1 to skip the booted refresh. The sources go into a set, so the test does not
    // depend on which session was classified first.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto& op = data.operations[i];
        EXPECT_TRUE(op.recovery);
        EXPECT_EQ(op.phase, refresh_store::Phase::preparing);
        EXPECT_EQ(op.detail, "Recovering saved input that never reached the engine.");
        EXPECT_EQ(op.source, provenance());
        EXPECT_EQ(op.agent, 5U);
        // The target is a newly made sid, so only its form can be checked and not its value.
        EXPECT_TRUE(recovery_wire::sid(op.target_sid));
        sources.insert(op.source_sid);
    }
    EXPECT_EQ(sources, (std::set<std::string>{"a", "c"}));
    EXPECT_TRUE(saved(on_a.origin)->interrupted);
    EXPECT_TRUE(saved(on_b.origin)->interrupted);
    EXPECT_EQ(saved(quit_queued.origin)->state, refresh_store::InputState::cancelled);
    // The queued input of the quit session is cancelled but the cancellation is still to be passed
    // on, and its content is dropped at once because it will never run.
    EXPECT_TRUE(saved(quit_queued.origin)->cancel_pending);
    EXPECT_TRUE(saved(quit_queued.origin)->blocks.empty());
    // The owner's quit and the owner's close give the same result, and so do dispatched and
    // uncertain inputs. The first of these began as interrupted, so classify must also clear that
    // flag or a recovery could still pick the input up.
    for (const auto* stopped : {&quit_dispatched, &closed_dispatched, &closed_uncertain}) {
        const auto after = saved(stopped->origin);
        EXPECT_EQ(after->state, refresh_store::InputState::completed);
        EXPECT_FALSE(after->interrupted);
        EXPECT_EQ(after->refusal, "the turn was stopped by the owner or session policy");
        EXPECT_TRUE(after->notice_owed);
    }
    const auto own = saved(closed_own.origin);
    EXPECT_EQ(own->state, refresh_store::InputState::completed);
    EXPECT_FALSE(own->interrupted);
    // The same close as for the two requests above, but this input is the owner's own and has no
    // requester to tell, so it gets neither a refusal nor a notice.
    EXPECT_FALSE(own->refusal.has_value());
    EXPECT_FALSE(own->notice_owed);
    EXPECT_EQ(saved(updated.origin)->state, refresh_store::InputState::returned);
    EXPECT_TRUE(saved(updated.origin)->blocks.empty());
    EXPECT_EQ(saved(updated_cut.origin)->state, refresh_store::InputState::completed);
    EXPECT_EQ(saved(updated_cut.origin)->refusal, "app_update");
    EXPECT_TRUE(saved(updated_cut.origin)->notice_owed);
    // A finished turn's reply must survive the update exit exactly as saved, or there would be
    // nothing left to post.
    EXPECT_EQ(*saved(updated_replied.origin), updated_replied);
    EXPECT_EQ(*saved(older_epoch.origin, provenance(2)), older_epoch);
    EXPECT_EQ(*saved(running.origin), running);

    // The sessions are now named by open operations: nothing new.
    ASSERT_TRUE(classified());
    // Comparing the whole queue catches a second operation for the same session as well as any
    // repeated settlement. This is what lets start-up run the pass again without harm.
    EXPECT_EQ(queue(), data);
}

// Two inputs share the failed session, one queued and one dispatched. The dispatched one alone
// decides: the single operation opens as blocked instead of preparing, and the harmless queued
// input waits with it.
TEST_F(RecoveryTest, ClassificationBlocksAnOperationWhoseInputMayHaveActed) {
    auto dispatched = input("a", request_origin(1), "dispatched");
    const std::vector<journal::IndexEntry> rows{row("a", "failed")};
    boot({.operations = {}, .inputs = {input("a", request_origin(2)), dispatched}}, rows);
    const auto accounts = app_->state<profiles::ProfilesState>().profiles.copy();
    // The rows passed here are the ones given to boot, so classify judges the same sessions that
    // the index holds.
    ASSERT_TRUE(refresh().with_store(
        [&](refresh_store::Store& store) { return classify(store, rows, accounts, data_dir()); }));
    ASSERT_EQ(queue().operations.size(), 1U);
    EXPECT_EQ(queue().operations[0].phase, refresh_store::Phase::blocked);
    EXPECT_EQ(queue().operations[0].detail,
              "An interrupted input may have performed actions. Check its outcome before continuing. It will not be "
              "repeated automatically; Stop clears this recovery.");
}

TEST_F(RecoveryTest, ClassificationEndsARecoveryWhoseInputsHaveSettled) {
    // A parked recovery whose input's reply was posted since, and one whose
    // input was cancelled, have nothing left: they end, and the queue can
    // drop what they held. One whose input may still have acted stays
    // blocked, and one that handed its inputs over is left to its own pass.
    const auto settled = [&](std::string sid, std::uint64_t request, std::string state) {
        auto in = input(std::move(sid), request_origin(request), std::move(state));
        in.interrupted = true;
        in.blocks.clear();
        return in;
    };
    auto acted = input("c", request_origin(3), "dispatched");
    acted.interrupted = true;
    boot({.operations = {operation("replied", "a", "ta", "blocked", true),
                         operation("cancelled", "b", "tb", "preparing", true),
                         operation("may-have-acted", "c", "tc", "blocked", true),
                         operation("handed-over", "d", "td", "promoted", true)},
          .inputs = {settled("a", 1, "completed"), settled("b", 2, "cancelled"), acted,
                     settled("d", 4, "completed")}});
    const auto accounts = app_->state<profiles::ProfilesState>().profiles.copy();
    // No session rows are passed, so nothing new can be opened and the size check below stays at
    // four. Only the second look at existing operations is under test.
    ASSERT_TRUE(refresh().with_store(
        [&](refresh_store::Store& store) { return classify(store, {}, accounts, data_dir()); }));

    const auto data = queue();
    ASSERT_EQ(data.operations.size(), 4U);
    // Listed in boot order, because the loop pairs each entry with the operation at the same
    // position. Both a blocked and a preparing recovery end once their inputs have settled, while
    // a promoted one does not, although its input is completed too.
    const std::pair<std::string_view, refresh_store::Phase> phases[] = {
        {"replied", refresh_store::Phase::cancelled},
        {"cancelled", refresh_store::Phase::cancelled},
        {"may-have-acted", refresh_store::Phase::blocked},
        {"handed-over", refresh_store::Phase::promoted}};
    for (std::size_t at = 0; at < data.operations.size(); ++at) {
        EXPECT_EQ(data.operations[at].operation, phases[at].first);
        EXPECT_EQ(data.operations[at].phase, phases[at].second) << phases[at].first;
    }
    EXPECT_EQ(*saved(acted.origin), acted);
}

// Each shown sid exercises one source for a row's detail. Every summary starts with "own", so a
// result of "own" means decoration left the row alone.
TEST_F(RecoveryTest, SessionRowsSayWhatRecoveryOrTheQueueIsDoing) {
    auto moved = input("s1", request_origin(1), "cancelled");
    moved.cancel_pending = true;
    // The input was saved for "s1" but its custody lies with "b", which a finished refresh moved
    // on to "c". The cancelling text therefore appears on "s1" and on "c", and "b" keeps its own.
    moved.custody_sid = "b";
    auto first = operation("r1", "s2", "t1", "preparing", true);
    first.detail = "first";
    // "s2" is the source of the first recovery and the target of this one. The later operation in
    // the queue wins, so the row reads "later" and not "first".
    auto later = operation("r2", "s3", "s2", "blocked", true);
    later.detail = "later";
    // This recovery has no detail, and the row then shows none: its old text is cleared, not kept,
    // so it can't pass for the recovery's state.
    auto silent = operation("r3", "s4", "t4", "preparing", true);
    auto refreshing = operation("f", "s5", "t5", "preparing");
    // An ordinary refresh has a detail too, but only recoveries write theirs to session rows, so
    // "s5" keeps its own.
    refreshing.detail = "refreshing";
    boot({.operations = {first, later, silent, refreshing, operation("f2", "b", "c", "complete")}, .inputs = {moved}});
    // The snapshot is built once under the store's lock and then used for each row outside it.
    const auto snapshot = refresh().with_store(
        [](const refresh_store::Store& store) { return DecorationSnapshot::make(store); });
    const auto shown = [&](std::string sid) {
        session::SessionSummary summary;
        summary.sid = std::move(sid);
        summary.detail = "own";
        snapshot.decorate(summary);
        return summary.detail;
    };
    EXPECT_EQ(shown("s2"), "later");
    EXPECT_EQ(shown("t1"), "first");
    EXPECT_EQ(shown("s4"), std::nullopt);
    EXPECT_EQ(shown("s5"), "own");
    EXPECT_EQ(shown("s1"), std::string{cancelling_text});
    EXPECT_EQ(shown("c"), std::string{cancelling_text});
    EXPECT_EQ(shown("b"), "own");
}

TEST_F(RecoveryTest, AnUnreadableQueueNamesItselfOnAgentRowsAndRefusesStarts) {
    {
        // The stream is a temporary that closes at the end of this statement, so the broken text
        // is on disk before boot brings up the queue. Writing it after boot would test something
        // else.
        std::ofstream{queue_file()} << "{not json";
    }
    boot({});
    session::SessionSummary agent;
    agent.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}};
    session::SessionSummary other;
    other.detail = "own";
    // One row is anchored to an agent and the other is not. Only the agent row depends on the
    // queue, so only it gets the message, and the plain row keeps its own detail.
    decorate(refresh(), agent);
    decorate(refresh(), other);
    const std::string text =
        "The saved agent input queue cannot be read. No new input or automatic recovery is allowed until the saved "
        "queue is repaired.";
    EXPECT_EQ(agent.detail, text);
    EXPECT_EQ(other.detail, "own");
    // Starting is refused with the very sentence shown on the row, so the two must stay the same
    // when the wording changes.
    EXPECT_EQ(check_store(refresh()), std::unexpected(text));
}

}  // namespace
}  // namespace corvane::agents::recovery
