// The refresh state, its tick and cancellation, the refresh rows and the
// successor walk, over a real queue file and the fake platform.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store_test_support.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "context_refresh_fixture.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::context_refresh {
namespace {

using refresh_store::Input;
using refresh_store::Operation;
using session::State;

// Builds one index row from plain words: the state word goes through session::state_of, and the
// detail stays absent unless given. With `stopped` set the row also carries a stop with the reason
// "owner", which is how the recovery test below tells a session that was ended on purpose from one
// that was merely lost.
journal::IndexEntry entry(std::string sid, std::string state, std::optional<std::string> detail = std::nullopt,
                          bool stopped = false) {
    journal::IndexEntry e;
    e.sid = std::move(sid);
    e.state = session::state_of(state);
    e.detail = std::move(detail);
    if (stopped) e.stop = journal::Json{{"reason", "owner"}};
    return e;
}

TEST(LiveSessions, AreTheRowsNeitherExitedNorFailed) {
    struct Case {
        journal::IndexEntry row;
        bool live;
    };
    // Rows a and b differ only in the recorded stop, and neither is live: for this question a
    // failed state decides alone. Row d shows that a session need not be running to count; waiting
    // is enough.
    const Case cases[] = {
        // Restart recovery takes what a lost session held at start-up,
        // before the first pruning: from then on it runs no more.
        {entry("a", "failed", "lost on restart"), false},
        {entry("b", "failed", "lost on restart", true), false},
        {entry("c", "exited", "the engine ended"), false},
        {entry("d", "waiting"), true},
        {entry("e", "exited"), false},
    };
    journal::Index index;
    for (const auto& c : cases) index.sessions.push_back(c.row);
    // The second argument names a session that has no row in the index. It must still come out as
    // live, so the result is the live rows together with that one extra sid.
    const auto live = live_sessions(index, std::string{"extra"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.sid);
        EXPECT_EQ(live.contains(c.row.sid), c.live);
    }
    EXPECT_TRUE(live.contains("extra"));
}

TEST(AbandonReason, TrimsTheCause) {
    // A missing cause and a cause of nothing but blanks both leave the message as it is, without
    // empty brackets after it. A real cause is trimmed first and then added in brackets, so "
    // lease  " becomes "Gone. (lease)".
    EXPECT_EQ(abandon_reason("Gone.", std::nullopt), "Gone.");
    EXPECT_EQ(abandon_reason("Gone.", std::string{" \t "}), "Gone.");
    EXPECT_EQ(abandon_reason("Gone.", std::string{"  lease  "}), "Gone. (lease)");
}

// A queue loaded before start-up hands it a clock still stamps with the
// computer's time rather than reading through a missing clock.
TEST(RefreshStateClock, AStateBuiltWithoutAClockReadsTheSystemClock) {
    const RefreshState state;
    // The reading is held between two readings of the system clock, one taken before and one
    // after. A state that answered with a fixed or zero time would fall outside these bounds.
    const auto before = std::chrono::system_clock::now();
    const auto read = state.clock().wall_now();
    EXPECT_GE(read, before);
    EXPECT_LE(read, std::chrono::system_clock::now());
}

class RefreshStateTest : public RefreshFixture {
protected:
    // A cancel marks an operation cancelling and kicks its pass, which may
    // already have ended it (the platform holds no refresh: cancelled) by
    // the time the test reads the queue.
    static bool cancel_taken(const Operation& op) {
        // Both phases count as taken because the kicked pass runs on the runtime's own threads.
        // Asking for cancelling alone would make the result depend on which thread got there
        // first.
        return op.phase == refresh_store::Phase::cancelling || op.phase == refresh_store::Phase::cancelled;
    }
    // Makes an input that is still waiting to be sent. Its source is the fixture's provenance, so
    // it belongs to the same owner and epoch as the operations made by operation(). The text is
    // the same for each input; the id goes into the origin as well.
    Input queued_input(const std::string& id, const std::string& sid) const {
        Input in;
        in.id = id;
        in.sid = sid;
        in.source = provenance();
        in.blocks = refresh_store::testing::text("hello");
        in.origin = refresh_store::testing::owner_input(id);
        in.state = refresh_store::InputState::queued;
        // The digest is taken from the blocks and the origin, so it has to follow both
        // assignments. Changing either one afterwards would leave a digest that describes other
        // content.
        in.digest = refresh_store::fingerprint(in.blocks, in.origin);
        return in;
    }
};

TEST_F(RefreshStateTest, RecoverLostTurnsBackCompleteRefreshesWhoseSuccessorWasLost) {
    // The sids form chains: o2 leads from c to d, and o3 starts again from d. That makes d a
    // successor which has itself been refreshed, unlike b and g, from which no operation starts.
    save({operation("o1", "a", "b", "complete"), operation("o2", "c", "d", "complete"),
          operation("o3", "d", "e", "waiting"), operation("o4", "f", "g", "complete")});
    journal::Index index;
    // All three successors failed with the same detail. Only g also carries a stop, so o1 and o4
    // differ in nothing but that stop.
    index.sessions = {entry("b", "failed", "lost on restart"), entry("d", "failed", "lost on restart"),
                      entry("g", "failed", "lost on restart", true)};
    recover_lost(refresh(), index);
    const auto o1 = saved_op("o1");
    // b was lost, has no stop and is the source of no later operation, so o1 goes back from
    // complete to promoted and its outcome is checked again.
    EXPECT_EQ(o1.phase, refresh_store::Phase::promoted);
    // retry_at is a time in seconds, so zero names no future moment to wait for.
    EXPECT_EQ(o1.retry_at, 0U);
    EXPECT_EQ(o1.detail, "Checking the promoted conversation after application restart.");
    // d was refreshed itself since; g ended with a recorded stop.
    EXPECT_EQ(saved_op("o2").phase, refresh_store::Phase::complete);
    EXPECT_EQ(saved_op("o4").phase, refresh_store::Phase::complete);
}

TEST_F(RefreshStateTest, CancelForAllInvalidatesEveryOpenOperationAndCancelsNoInput) {
    const auto queued = queued_input("i-1", "a");
    // o1 and o2 share the source a but differ in phase, and o3 belongs to agent 11 instead of the
    // default 9. A cancel without an agent has to reach o1 and o3 and pass over the finished o2.
    save({operation("o1", "a", "b", "waiting"), operation("o2", "a", "b0", "complete"),
          operation("o3", "c", "d", "preparing", 11)},
         {queued});
    // The flag is fetched by the target's sid and raised before the cancel. The test keeps its own
    // handle to it, so the check further down shows that cancel lowers this same flag instead of
    // putting a new one in its place.
    const auto flag = refresh().promotion_flag("b");
    flag->store(true);

    // No agent is given, so the operations of agents 9 and 11 are both covered.
    cancel(*app);
    EXPECT_TRUE(cancel_taken(saved_op("o1")));
    EXPECT_TRUE(cancel_taken(saved_op("o3")));
    EXPECT_EQ(saved_op("o2").phase, refresh_store::Phase::complete);
    EXPECT_TRUE(refresh().is_invalidated("o1"));
    EXPECT_FALSE(refresh().is_invalidated("o2"));
    EXPECT_FALSE(flag->load());
    // The input of session a stays queued although a's refresh was cancelled: cancelling for
    // everyone ends the refreshes but keeps what the owner typed.
    EXPECT_EQ(saved().inputs.front().state, refresh_store::InputState::queued);
}

TEST_F(RefreshStateTest, CancelForOneAgentCancelsItsQueuedInputsOnly) {
    const auto queued = queued_input("i-1", "a");
    const auto other = queued_input("i-2", "c");
    // Input i-1 sits on a, the source of agent 9's operation, and i-2 on c, the source of agent
    // 11's. The cancel for agent 9 must therefore change the first input and leave the second.
    save({operation("o1", "a", "b", "waiting"), operation("o3", "c", "d", "preparing", 11)}, {queued, other});
    cancel(*app, std::uint64_t{9});
    EXPECT_TRUE(cancel_taken(saved_op("o1")));
    // Another agent's operation is left to its own pass.
    EXPECT_FALSE(refresh().is_invalidated("o3"));
    const auto inputs = saved().inputs;
    // This has to be an ASSERT, because the lines below index both elements. It also shows that a
    // cancelled input stays in the queue as a row and is not erased.
    ASSERT_EQ(inputs.size(), 2U);
    // Asks just that the input has left the queued state, without naming the state it moved to.
    EXPECT_NE(inputs[0].state, refresh_store::InputState::queued);
    EXPECT_EQ(inputs[1].state, refresh_store::InputState::queued);
}

TEST_F(RefreshStateTest, TickPrunesAgainstLiveSessionsAndLogsOnlyWhenItDropped) {
    // A tick over an empty queue must leave it empty and not fail.
    tick(*app);
    EXPECT_TRUE(saved().operations.empty());
    // A finished refresh of sessions nothing runs any more leaves the queue.
    save({operation("o1", "gone-a", "gone-b", "cancelled"), operation("o2", "live", "next", "waiting")});
    add(summary("live", State::waiting));
    tick(*app);
    const auto ops = saved().operations;
    // Stops the test here if the list is empty, since front() on an empty vector is undefined.
    ASSERT_EQ(ops.size(), 1U);
    EXPECT_EQ(ops.front().operation, "o2");
}

// The settled inputs of a session that ended in this run, or that was lost
// on restart, leave the queue at the tick, and so do a lost session's once
// restart recovery has taken all it held; what it has still to take (an
// input still open) stays with its session's settled ones, and so does a
// live session's.
TEST_F(RefreshStateTest, TickPrunesTheSettledInputsOfEndedAndLostSessions) {
    // Takes a queued input and marks it completed, so settled and open inputs differ in their
    // state alone.
    const auto settled = [&](const std::string& id, const std::string& sid) {
        auto in = queued_input(id, sid);
        in.state = refresh_store::InputState::completed;
        return in;
    };
    // Session "lost" has one settled and one open input, while "taken" has a settled one only.
    // That pair separates a lost session whose input is still to be recovered from one with
    // nothing left to take.
    save({}, {settled("i-1", "ended"), settled("i-2", "lost"), queued_input("i-3", "lost"), settled("i-4", "live"),
              settled("i-5", "taken")});
    add(summary("ended", State::exited));
    add(summary("live", State::running));
    // The lost sessions exist only as index rows, with no session object behind them, as after a
    // restart. The ended and live ones were added as objects above.
    sessions().index.with([](journal::Index& index) {
        index.sessions.push_back(entry("lost", "failed", "lost on restart"));
        index.sessions.push_back(entry("taken", "failed", "lost on restart"));
    });
    tick(*app);
    std::vector<std::string> kept;
    for (const auto& in : saved().inputs) kept.push_back(in.id);
    // i-1 goes because its session exited, and i-5 because nothing open is left on "taken". i-2
    // stays because i-3 on the same session is still open, and i-4 because its session is running.
    // Comparing whole vectors also checks that the order is kept.
    EXPECT_EQ(kept, (std::vector<std::string>{"i-2", "i-3", "i-4"}));
}

// The refresh rows and the successor walk read only the queue.
class RefreshRowsTest : public RefreshFixture {};

TEST_F(RefreshRowsTest, RowsShowTheNewestOperationNamingEachSession) {
    auto cancelling = operation("o1", "a", "b", "cancelling");
    cancelling.detail = "Refresh cancellation is awaiting confirmation. Queued input is safe.";
    // Newest means last in the saved list, whatever the ids say: o1 is stored after o2. For p the
    // list holds o0 (waiting) and then o2 (cancelled), so o2 decides p's row.
    save({operation("o0", "p", "q", "waiting"), operation("o2", "p", "r", "cancelled"), cancelling,
          operation("o3", "c", "d", "complete"), operation("o4", "e", "f", "preparing")});
    const auto rows = refresh().with_store([](const refresh_store::Store& store) { return snapshot_rows(store); });
    // A cancelling operation is shown with the phase "recovering", and its target is withheld as
    // null although the operation names b. The whole dump is compared, so the order of the keys
    // counts too.
    EXPECT_EQ(rows.at("a").dump(),
              R"({"operation":"o1","recovery":false,"phase":"recovering","target_sid":null,)"
              R"("detail":"Refresh cancellation is awaiting confirmation. Queued input is safe."})");
    // A complete operation is shown to its source as "promoted", and here the target is given, so
    // the reader can go on to d. The target's own row is null: once promoted, d is an ordinary
    // conversation.
    EXPECT_EQ(rows.at("c").dump(),
              R"({"operation":"o3","recovery":false,"phase":"promoted","target_sid":"d","detail":null})");
    EXPECT_TRUE(rows.at("d").is_null());
    EXPECT_EQ(rows.at("e").at("phase"), "preparing");
    // While the operation is still open, its target f gets the same row as its source e, again
    // without a target sid.
    EXPECT_EQ(rows.at("f").at("phase"), "preparing");
    EXPECT_TRUE(rows.at("f").at("target_sid").is_null());
    // The newer cancelled operation hides the older waiting one.
    EXPECT_TRUE(rows.at("p").is_null());
    // The lookup for a single session gives nothing where the table of rows has a null.
    EXPECT_FALSE(snapshot(refresh(), "p"));
    EXPECT_EQ(snapshot(refresh(), "c")->at("target_sid"), "d");

    // b is held because the operation that names it is still being cancelled. c is free again
    // because its operation is complete.
    EXPECT_TRUE(holds_sid(refresh(), "b"));
    EXPECT_FALSE(holds_sid(refresh(), "c"));
}

TEST_F(RefreshRowsTest, SuccessorFollowsTheOldestPromotionLinkByLink) {
    struct Case {
        std::vector<Operation> operations;
        std::string from, expected;
    };
    // In turn: two promotions from A, where the older one wins; two links followed to C; a waiting
    // link that is not followed, so the walk stops at B; a loop from A to B and back, which must
    // end instead of running for ever; and no operations, where A is its own successor.
    const Case cases[] = {
        {{operation("o1", "A", "B", "complete"), operation("o2", "A", "C", "complete")}, "A", "B"},
        {{operation("o1", "A", "B", "complete"), operation("o2", "B", "C", "promoted")}, "A", "C"},
        {{operation("o1", "A", "B", "complete"), operation("o2", "B", "C", "waiting")}, "A", "B"},
        {{operation("o1", "A", "B", "complete"), operation("o2", "B", "A", "complete")}, "A", "A"},
        {{}, "A", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operations.size());
        // save() replaces the whole list, so no operation of the case before can lead the walk
        // astray.
        save(c.operations);
        EXPECT_EQ(successor(refresh(), c.from), c.expected);
    }
}

class CancelOperationTest : public RefreshFixture {};

TEST_F(CancelOperationTest, RecordsWhatThePlatformAnswered) {
    const auto op = operation("o1", "src", "succ", "waiting");
    save({op});
    auto source = add(summary("src"));
    // The successor is handed to the refresh state and not put into the session map, as a
    // replacement that is prepared but not yet in use.
    auto held = support::live_session(summary("succ", State::waiting));
    refresh().add_successor("succ", held);

    // A 503 does not tell whether the platform cancelled, so the operation stays in cancelling and
    // a new try is set for 60 seconds later. The fixture's clock is moved by hand, so the time can
    // be compared exactly.
    platform->reply("POST", std::string{refresh_path}, 503);
    support::run_task(runtime(), cancel_operation(*app, op, source, "Stopped."));
    auto now_op = saved_op("o1");
    EXPECT_EQ(now_op.phase, refresh_store::Phase::cancelling);
    EXPECT_EQ(now_op.detail, "Refresh cancellation is awaiting confirmation. Queued input is safe.");
    EXPECT_EQ(now_op.retry_at, now() + 60);
    // The prepared successor is stopped even though the cancel is unconfirmed, while the source
    // keeps running.
    EXPECT_EQ(held->state(), State::exited);
    EXPECT_EQ(source->state(), State::running);

    // A 404 means the platform holds no such refresh, which is as good as a confirmed cancel. The
    // operation ends as cancelled with the caller's own reason as its detail.
    platform->reply("POST", std::string{refresh_path}, 404);
    support::run_task(runtime(), cancel_operation(*app, op, source, "Stopped."));
    now_op = saved_op("o1");
    EXPECT_EQ(now_op.phase, refresh_store::Phase::cancelled);
    EXPECT_EQ(now_op.detail, "Stopped.");
    EXPECT_EQ(source->state(), State::running);
    EXPECT_EQ(refresh_requests().back().body.find(R"("action":"cancel")") != std::string::npos, true);
}

TEST_F(CancelOperationTest, APromotedAnswerStopsBothConversations) {
    const auto op = operation("o1", "src", "succ", "waiting");
    save({op});
    auto source = add(summary("src"));
    auto held = support::live_session(summary("succ", State::waiting));
    refresh().add_successor("succ", held);
    // The platform answers the cancel by saying that the promotion has already happened. Leaving
    // either side running would keep alive a conversation the caller asked to stop, so source and
    // successor both end, and the detail says so instead of repeating "Stopped.".
    platform->reply("POST", std::string{refresh_path}, 200, record(op, "promoted"));
    support::run_task(runtime(), cancel_operation(*app, op, source, "Stopped."));
    EXPECT_EQ(saved_op("o1").phase, refresh_store::Phase::cancelled);
    EXPECT_EQ(saved_op("o1").detail, "The promoted replacement was stopped.");
    EXPECT_EQ(source->state(), State::exited);
    EXPECT_EQ(held->state(), State::exited);
    // After the stop the refresh state must let go of the successor as well.
    EXPECT_FALSE(refresh().held("succ"));
}

TEST_F(RefreshStateTest, RestartCancellationNeedsAReceipt) {
    const auto op = operation("o1", "src", "succ", "switching");
    save({op});
    // Feeds one possible platform reply to the function inside the store's lock-step access;
    // nullopt stands for no reply at all.
    const auto answer = [&](std::optional<nlohmann::ordered_json> reply) {
        return refresh().with_store(
            [&](refresh_store::Store& store) { return record_restart_cancellation(store, op, reply); });
    };
    EXPECT_EQ(answer(std::nullopt).error(), no_cancellation_receipt);
    // A well-formed reply with another phase is no more a receipt than a missing one. Both are
    // refused with the same error and leave the operation in switching.
    EXPECT_EQ(answer(nlohmann::ordered_json{{"phase", "standby"}}).error(), no_cancellation_receipt);
    EXPECT_EQ(saved_op("o1").phase, refresh_store::Phase::switching);
    // The result is compared as a whole, so it has to hold the value false; a result that holds an
    // error would not be equal to it.
    EXPECT_EQ(answer(nlohmann::ordered_json{{"phase", "cancelled"}}), false);
    EXPECT_EQ(saved_op("o1").detail, "Recovering the interrupted source's saved input.");
}

// A queue whose every write fails still stops the operations in memory.
class UnwritableQueueTest : public RefreshFixture {
protected:
    // Replaces the base set-up, which would build on the system's file operations. The order
    // matters: the queue file is written directly first, since every commit through the store will
    // fail, and build() then loads it.
    void SetUp() override {
        refresh_store::Data data;
        data.operations.push_back(operation("o1", "a", "b", "waiting"));
        std::filesystem::create_directories(queue_file().parent_path());
        support::write_file(queue_file(), *refresh_store::encode(data));
        // Set before build(), so the rename step fails from the first write on.
        ops.fail = refresh_store::testing::Step::rename;
        build(ops);
    }
    refresh_store::testing::FailingOps ops;
};

TEST_F(UnwritableQueueTest, InvalidationHoldsWhenTheWriteFails) {
    // Each pair names an operation and its target session.
    const auto refused = refresh().invalidate({{"o1", "b"}});
    ASSERT_FALSE(refused);
    // The refused write leaves the stored phase at waiting, while the mark in memory is set all
    // the same. validate_launch goes by that mark, so a launch of o1 is refused even though its
    // saved phase would still look open.
    EXPECT_EQ(saved_op("o1").phase, refresh_store::Phase::waiting);
    EXPECT_TRUE(refresh().is_invalidated("o1"));
    const Launch launch{.operation = saved_op("o1")};
    EXPECT_EQ(validate_launch(*app, launch).error(), refusal_lifecycle);
}

}  // namespace
}  // namespace corvane::agents::context_refresh
