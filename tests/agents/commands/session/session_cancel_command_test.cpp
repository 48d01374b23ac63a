// The cancel command against the real agents and sign-in states: an agent
// session with the program's own sink over the durable input queue (whose
// file writes a seam can fail) on the scripted adapter, and the recovery
// tick that saves a latched cancel later.

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/session/object/object.h"
#include "session_cancel_fixture.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {
namespace {

using testing::CancelCommandTest;
using testing::owner_input;
using testing::text;

TEST_F(CancelCommandTest, AnIdleSessionsQueuedInputsAreCancelledInTheQueueFile) {
    auto live = start();
    queue_two(live);
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "queued"}, {"in-2", "queued"}}));

    const auto answered = cancel(live->sid);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->sid, live->sid);
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "cancelled"}, {"in-2", "cancelled"}}));
    EXPECT_TRUE(live->inner.with([](const session::Inner& in) { return in.queue.empty(); }));
    mark(*live);
    EXPECT_EQ(engine_cancels(), 1u);
    const auto lines = journal::replay_file(journal::journal_path(data_dir(), live->sid), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().kind, "cancel");
    EXPECT_EQ(lines.back().payload.dump(), "{}");
}

TEST_F(CancelCommandTest, AQueueThatCannotBeSavedIsTheAnswerAndTheEngineIsNotTold) {
    auto live = start();
    queue_two(live);
    ops_.fail_after(1);  // the first receipt is saved, the second is not
    const auto answered = cancel(live->sid);
    ASSERT_FALSE(answered);
    EXPECT_FALSE(answered.error().empty());
    EXPECT_EQ(detail(*live), answered.error());
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "cancelled"}, {"in-2", "queued"}}));
    EXPECT_TRUE(live->inner.with([](const session::Inner& in) { return in.queue.empty(); }));
    mark(*live);
    EXPECT_EQ(engine_cancels(), 0u);
    EXPECT_THAT(kinds(live->sid), ::testing::Not(::testing::Contains("cancel")));

    // The session keeps the cancellation it could not save; the recovery
    // tick saves it once the queue heals.
    EXPECT_EQ(live->store_latch(), session::LatchState::unsaved_cancels);
    ops_.heal();
    refresh().with_health([](context_refresh::QueueHealth& record) { record.held_since = 0; });
    recovery::tick(*app_);
    EXPECT_EQ(saved_states().at("in-2"), "cancelled");
    EXPECT_EQ(live->store_latch(), session::LatchState::none);
}

// The queue holds an input of the session that its memory queue does not (a
// refresh stages such inputs): only the unsent cancellation reaches it. Once
// the queue can be written again, the recovery tick or the person's next
// cancel saves it.
TEST_F(CancelCommandTest, AnUnsentCancellationThatFailedIsRetriedUntilTheQueueSavesIt) {
    for (const bool by_tick : {true, false}) {
        SCOPED_TRACE(by_tick ? "the recovery tick" : "the next cancel");
        auto live = start();
        const std::string n = by_tick ? "a" : "b";
        queue_two(live, {n + "1", n + "2"});
        const auto provenance = *live->summary().agent_provenance;
        ASSERT_TRUE(refresh().with_store([&](refresh_store::Store& store) {
            return store.accept(live->sid, provenance, {text(n + "3").at(0)}, owner_input(n + "3"));
        }));
        ops_.fail_after(2);  // both receipts are saved, the unsent cancellation is not
        const auto answered = cancel(live->sid);
        ASSERT_FALSE(answered);
        EXPECT_EQ(detail(*live), answered.error());
        EXPECT_EQ(saved_states().at(n + "1"), "cancelled");
        EXPECT_EQ(saved_states().at(n + "2"), "cancelled");
        EXPECT_EQ(saved_states().at(n + "3"), "queued");
        EXPECT_EQ(live->store_latch(), session::LatchState::unsaved_cancels);

        // Each tick's paced save of the queue is due at once.
        const auto due = [&] {
            refresh().with_health([](context_refresh::QueueHealth& record) {
                record.held_since = 0;
                record.retried_at.reset();
            });
        };
        // Still failing: the page goes on seeing a failed save.
        due();
        recovery::tick(*app_);
        EXPECT_EQ(saved_states().at(n + "3"), "queued");
        EXPECT_EQ(detail(*live), answered.error());

        ops_.heal();
        if (by_tick) {
            due();
            recovery::tick(*app_);
        } else {
            const auto again = cancel(live->sid);
            EXPECT_TRUE(again) << again.error();
        }
        EXPECT_EQ(saved_states().at(n + "3"), "cancelled");
        EXPECT_EQ(live->store_latch(), session::LatchState::none);
        EXPECT_FALSE(detail(*live));
    }
}

TEST_F(CancelCommandTest, ALatchedCancelIsSavedOnceByTheRecoveryTickAfterTheQueueHeals) {
    for (const bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "a refresh held the queue" : "the latch held the queue");
        auto live = start();
        live->request_refresh();
        ASSERT_TRUE(session::Session::prompt_from(live, text("x"), owner_input("taken")));
        // Taken for dispatch when the person cancelled.
        live->inner.with([&](session::Inner& in) {
            in.queue.clear();
            in.queue_hold = held_before;
            in.busy = true;
            in.dispatching = owner_input("taken");
            in.cancelling = true;
            in.cancel_requested = true;
        });
        ops_.fail_after(0);
        ASSERT_TRUE(session::Session::stop_cancelled_unstarted_turn(live, owner_input("taken"), std::nullopt));
        EXPECT_EQ(live->store_latch(), session::LatchState::cancel_latch);
        EXPECT_TRUE(detail(*live));

        ops_.heal();
        const auto before = ops_.renames();
        // The write fault was first seen long ago, so the paced save is due.
        refresh().with_health([](context_refresh::QueueHealth& record) { record.held_since = 0; });
        recovery::tick(*app_);
        // The queue written again, then the receipt.
        EXPECT_EQ(ops_.renames(), before + 2);
        EXPECT_EQ(saved_states().at("taken"), "cancelled");
        EXPECT_EQ(live->store_latch(), session::LatchState::none);
        live->inner.with([&](const session::Inner& in) {
            EXPECT_EQ(in.queue_hold, held_before);
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.detail);
        });
        recovery::tick(*app_);
        EXPECT_EQ(ops_.renames(), before + 2) << "saved once";
    }
}

}  // namespace
}  // namespace corvane::agents::commands
