// Restart recovery's check before a recovered turn is acknowledged, with
// the reconcile exchange against the fake platform, and settling cancelled
// inputs.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/session/records/session.h"
#include "framework/app.h"
#include "recovery_fixture.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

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

TEST_F(RecoveryTest, AnInterruptedInputMovesToTheAcknowledgingSessionBeforeItRuns) {
    auto in = input("old", request_origin(9));
    in.interrupted = true;
    // The input is saved under the failed session while the running one asks to acknowledge it, so
    // it has to change sessions first.
    boot({.operations = {}, .inputs = {in}}, {row("old", "failed"), row("new", "running")});
    // The two answers are used in order. The first reports turn 2 open under old, and the second
    // confirms that this turn now belongs to new.
    platform_.reply("POST", reconcile_route, 200, receipt("running", "old", 2))
        .reply("POST", reconcile_route, 200, receipt("delivered", "new", 2, rebound("old", "new", 2)));
    const auto answer =
        support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new"));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(reconciles(), 2U);
    const auto bodies = platform_.requests();
    // The last request is the move itself. Its turn number 2 was not in the saved input; it comes
    // from the first receipt.
    EXPECT_THAT(bodies.back().body, ::testing::HasSubstr(R"("action":"unsent","turn":2,"target_sid":"new")"));
    const auto after = saved(in.origin);
    EXPECT_EQ(after->sid, "new");
    EXPECT_EQ(after->acknowledged_turn, 2U);
    // A finished move leaves no pending rebind behind, while the interrupted mark below survives
    // it.
    EXPECT_EQ(after->rebind, std::nullopt);
    EXPECT_TRUE(after->interrupted);

    // Bound here: the next acknowledgement goes ahead without asking.
    EXPECT_EQ(support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new")), std::nullopt);
    EXPECT_EQ(reconciles(), 2U);
}

// A refusal held in memory when the program stopped leaves the input
// queued in the file while the outbox keeps its notice: that notice is the
// request's answer, so the recovered input is settled, not moved and run.
TEST_F(RecoveryTest, AnInterruptedInputWhoseNoticeTheOutboxHoldsIsSettledUnasked) {
    auto in = input("old", request_origin(9));
    in.interrupted = true;
    boot({.operations = {}, .inputs = {in}}, {row("old", "failed"), row("new", "running")});
    // The sessions and the input match the previous test, so the notice for request 9, attempt a1,
    // is the only thing that turns a move into a settlement.
    app_->state<inbox::InboxState>().outbox.with([&](outbox::Outbox& box) {
        box.append(refresh_store::notice_item(provenance(), 9, "lookup_failed", "a1", std::nullopt), 1);
    });
    const auto answer = support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, "This computer already answered the saved request with a notice; it is never sent here.");
    // No platform answer is scripted here, because the outbox alone decides.
    EXPECT_EQ(reconciles(), 0U);
    const auto after = saved(in.origin);
    EXPECT_EQ(after->state, refresh_store::InputState::completed);
    // The notice already in the outbox is the answer, so settling must not owe a second one.
    EXPECT_FALSE(after->notice_owed);
}

TEST_F(RecoveryTest, ChecksRefuseWithoutAskingWhatMustNotRunAgain) {
    // Each input below carries its own ground for an answer: a pending cancellation, a dispatch
    // that was interrupted, a returned state, an owner origin, and last a plain input that may go
    // ahead.
    auto cancelled = input("old", request_origin(1), "cancelled");
    cancelled.cancel_pending = true;
    auto acted = input("old", request_origin(2), "dispatched");
    acted.interrupted = true;
    auto settled = input("old", request_origin(3), "returned");
    auto owner_turn = input("old", TurnOrigin{TurnOrigin::OwnerInput{"o1"}});
    owner_turn.interrupted = true;
    // This one is held by another session than the one asking, but it is not interrupted, so the
    // check lets it pass without a move.
    auto fresh = input("elsewhere", request_origin(5));
    boot({.operations = {}, .inputs = {cancelled, acted, settled, owner_turn, fresh}}, {row("new", "running")});
    struct Case {
        TurnOrigin origin;
        std::string sid;
        std::optional<std::string> refusal;
    };
    // The empty TurnOrigin matches none of the saved inputs and stands for a turn without a
    // receipt.
    const Case cases[] = {
        {request_origin(1), "new", "This saved input was cancelled before dispatch."},
        {request_origin(2), "new",
         "An interrupted input may have performed actions. Check its outcome before continuing. It will not be "
         "repeated automatically; Stop clears this recovery."},
        {request_origin(3), "new", "This saved input was settled; it is never sent again."},
        {TurnOrigin{TurnOrigin::OwnerInput{"o1"}}, "new", "Not a request input."},
        {TurnOrigin{}, "new", "This input has no saved acceptance receipt."},
        {request_origin(5), "new", std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = support::run_task(runtime(), before_ack(*app_, provenance(), c.origin, c.sid));
        SCOPED_TRACE(session::to_json(c.origin).dump());
        if (!c.refusal) {
            EXPECT_EQ(answer, std::nullopt);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, *c.refusal);
        // A refusal that rests on the input sets refused. The unknown target below leaves it
        // false, so callers can tell the two kinds apart.
        EXPECT_TRUE(answer->refused);
    }
    // Not in the index, the live table or the held successors.
    auto unknown = support::run_task(runtime(), before_ack(*app_, provenance(), TurnOrigin{TurnOrigin::OwnerInput{"o1"}},
                                                           "nowhere"));
    ASSERT_TRUE(unknown);
    // The same owner origin was answered "Not a request input." for a known target, so the target
    // is checked before the input.
    EXPECT_EQ(unknown->message, "Recovery target is not recorded.");
    EXPECT_FALSE(unknown->refused);
    EXPECT_EQ(reconciles(), 0U);
}

// Nine inputs start with 0 to 8 earlier refusals, and each is checked once. That covers the counts
// 1 to 9 without running one input through nine rounds.
TEST_F(RecoveryTest, RefusedTransfersBackOffAndRecheckEveryThirdCount) {
    std::vector<Input> inputs;
    for (std::uint32_t k = 0; k < 9; ++k) {
        // All nine share request 9, so the attempts a1 to a9 are what keeps their origins
        // distinct.
        auto in = input("old", request_origin(9, "a" + std::to_string(k + 1)));
        in.interrupted = true;
        in.held_live = true;
        in.unsent_refusals = k;
        // The move to new is already recorded with its turn, so the check begins by repeating that
        // move instead of first asking where the turn is.
        in.rebind = refresh_store::Rebind{.source_sid = "old", .target_sid = "new", .turn = 2};
        inputs.push_back(in);
    }
    boot({.operations = {}, .inputs = inputs}, {row("new", "running")});
    for (std::uint32_t k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        const auto& in = inputs[k];
        const auto count = k + 1;
        // The move is refused, and so is the status of its target.
        platform_.reply("POST", reconcile_route, 409).reply("POST", reconcile_route, 409);
        // Counts 3, 6 and 9 ask a third time. The answer queued for them says the turn is still
        // running under old.
        const bool recheck = count % 3 == 0;
        if (recheck) {
            auto open = Json::parse(receipt("running", "old", 2));
            // The receipt must name the attempt of the input being checked, which differs in each
            // round.
            open["data"]["recovery"]["attempt"] = in.origin.request()->attempt.value();
            platform_.reply("POST", reconcile_route, 200, open.dump());
        }
        // The exchange count runs on across the loop, so each round compares against its own
        // starting value.
        const auto before = reconciles();
        const auto answer = support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message,
                  "Corvane still holds the saved request live; its transfer is retried later. No prompt was sent.");
        EXPECT_TRUE(answer->held);
        // The wait follows the count that includes this refusal: an input saved with 0 refusals
        // waits transfer_delay(1).
        EXPECT_EQ(answer->retry_after, std::chrono::nanoseconds{transfer_delay(count)});
        EXPECT_EQ(reconciles() - before, recheck ? 3U : 2U);
        const auto after = saved(in.origin);
        EXPECT_EQ(after->unsent_refusals, count);
        EXPECT_TRUE(after->held_live);
        // A refused transfer does not settle the input. It stays queued, with the new count saved,
        // so a later check can try again.
        EXPECT_EQ(after->state, refresh_store::InputState::queued);
    }
}

// Shared by the tests that settle cancelled inputs: pending() builds an input still waiting for
// its cancellation to be confirmed, and settle() runs one pass over the saved ones.
class CancelSettlementTest : public RecoveryTest {
protected:
    // The attempts argument presets how many unconfirmed answers were already counted, so a test
    // can start just below the limit.
    Input pending(std::uint64_t request, std::uint32_t attempts = 0) const {
        auto in = input("s1", request_origin(request), "cancelled");
        in.cancel_pending = true;
        in.blocks.clear();
        in.reconcile_attempts = attempts;
        return in;
    }
    void settle() { support::run_task(runtime(), settle_cancelled_inputs(*app_), 20s); }
};

TEST_F(CancelSettlementTest, APassTakesTheFirstEightAndSettlesRefusals) {
    std::vector<Input> inputs;
    // Twelve inputs against a pass of eight leave requests 9 to 12 for a later pass.
    for (std::uint64_t i = 1; i <= 12; ++i) inputs.push_back(pending(i));
    boot({.operations = {}, .inputs = inputs}, {row("s1", "failed")});
    // The default answer serves every request of the pass, so nothing depends on how many are
    // made.
    platform_.set_default_reply({.status = 409});
    settle();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto after = saved(inputs[i].origin);
        if (i < 8) {
            EXPECT_EQ(after->state, refresh_store::InputState::completed);
            EXPECT_EQ(after->refusal, "Corvane refused this cancellation (409); the input was never sent.");
            EXPECT_FALSE(after->cancel_pending);
        } else {
            // The whole record is compared: an input beyond the eighth gets no new count, retry
            // time or state.
            EXPECT_EQ(*after, inputs[i]);
        }
    }
    EXPECT_EQ(reconciles(), 8U);
}

// A receipt that leaves the request open on the platform (queued, awaiting
// approval, another turn than the acknowledged one) settles the input
// refused here: no notice told the platform, so the refusal owes one. The
// platform's own refusal ended the request: nothing is owed.
TEST_F(CancelSettlementTest, ARefusalReadFromAnOpenRequestsReceiptOwesItsNotice) {
    const auto receipt_of = [](std::uint64_t request, std::string state, std::uint64_t turn) {
        auto body = Json::parse(receipt(std::move(state), "s1", turn));
        // The receipt has to name the request it answers, so the number from the fixture's receipt
        // is replaced with that of the case.
        body["data"]["recovery"]["request"] = request;
        return body.dump();
    };
    struct Case {
        std::string_view name;
        int status;
        std::string body;
        bool owed;
    };
    // Case i belongs to request 31 + i, so the numbers 32 to 34 in the receipts must follow the
    // order of this table.
    const Case cases[] = {
        {"the platform refuses", 409, "{}", false},
        {"still queued there", 200, receipt_of(32, "queued", 0), true},
        {"awaiting approval there", 200, receipt_of(33, "pending_approval", 5), true},
        {"another turn than the acknowledged one", 200, receipt_of(34, "queued", 6), true},
    };
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < std::size(cases); ++i) inputs.push_back(pending(31 + i));
    // The last input was acknowledged for turn 5 while its receipt speaks of turn 6, which makes
    // it a different turn.
    inputs[3].acknowledged_turn = 5;
    boot({.operations = {}, .inputs = inputs}, {row("s1", "failed")});
    // Each input asks its one candidate once, in queue order.
    for (const auto& c : cases) platform_.reply("POST", reconcile_route, c.status, c.body);
    settle();
    EXPECT_EQ(reconciles(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto after = saved(inputs[i].origin);
        EXPECT_EQ(after->state, refresh_store::InputState::completed);
        // The text is the same in all four cases, also for those answered with 200, so notice_owed
        // is what separates them.
        EXPECT_EQ(after->refusal, "Corvane refused this cancellation (409); the input was never sent.");
        EXPECT_EQ(after->notice_owed, cases[i].owed);
    }
}

TEST_F(CancelSettlementTest, UnconfirmedAnswersCountUntilTheTenthSettles) {
    struct Case {
        std::string_view name;
        int status;
        std::uint32_t attempts;
        bool settled;
        std::uint32_t attempts_after;
    };
    // A 503 or 401 leaves the count alone, while a 404 adds one. The tenth 404 settles the input
    // and leaves the saved count at 9.
    const Case cases[] = {
        {"503 waits", 503, 0, false, 0},
        {"404 counts", 404, 0, false, 1},
        {"the ninth only counts", 404, 8, false, 9},
        {"the tenth settles", 404, 9, true, 9},
        // Last: the failed token refresh may end the sign-in.
        {"401 waits", 401, 0, false, 0},
    };
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < std::size(cases); ++i) inputs.push_back(pending(20 + i, cases[i].attempts));
    boot({.operations = {}, .inputs = inputs}, {row("s1", "failed")});
    // All rounds share one store, so an input that an earlier round left waiting is still there in
    // the next.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        platform_.set_default_reply({.status = c.status});
        // One input due at a time: the others are leased a minute ahead.
        const auto leased = static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
                                    .count()) +
                            refresh_store::retry_step_secs;
        // The retry times are set afresh before each pass, which also overrides the time a
        // previous round saved.
        refresh().with_store([&](refresh_store::Store& store) {
            for (std::size_t j = 0; j < inputs.size(); ++j)
                ASSERT_TRUE(store.edit_input(inputs[j].source, inputs[j].origin, [&](Input& in) {
                    // Zero makes input j due at once. The others lie ahead of the clock, so the
                    // pass leaves them alone and the answer reaches only input i.
                    in.cancel_retry_at = j == i ? 0 : leased;
                }));
        });
        settle();
        const auto after = saved(inputs[i].origin);
        EXPECT_EQ(after->reconcile_attempts, c.attempts_after);
        if (c.settled) {
            EXPECT_EQ(after->state, refresh_store::InputState::completed);
            EXPECT_EQ(after->refusal,
                      "Corvane did not confirm this cancellation after 10 answers; the input was never sent.");
            // Never confirmed, the request may be open there: its notice is owed.
            EXPECT_TRUE(after->notice_owed);
        } else {
            EXPECT_TRUE(after->cancel_pending);
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch());
            // Counted or not, an unsettled input waits 60 seconds. The exact match relies on
            // clock_ standing still between the pass and this reading.
            EXPECT_EQ(after->cancel_retry_at, static_cast<std::uint64_t>(now.count()) + 60);
        }
    }
}

}  // namespace
}  // namespace corvane::agents::recovery
