// A private lane's cancel through the fake platform: each open job is
// cancelled there before its input is interrupted.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/inbox/inbox_state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_cancel_fixture.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {
namespace {

using testing::LaneCancelTest;

TEST_F(LaneCancelTest, EachOpenJobIsCancelledOnThePlatformThenItsInputInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    // One reply for each open job, 1 and 4. Job 2 is finished and job 3 belongs to another
    // session, so neither needs one.
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    // A pass runs already, so the poll asked for is one owed pass.
    ASSERT_TRUE(app_->state<inbox::InboxState>().poll_gate.request());
    const auto answered = cancel(live->sid);
    ASSERT_TRUE(answered) << answered.error();
    // The revisions are those of the receipts, 4 for job 1 and 9 for job 4. Job 4 is posted
    // although it was never in this session's queue.
    EXPECT_EQ(posts(), (std::vector<std::string>{
                           fmt::format(R"({{"action":"cancel","job":"{}","revision":4}})", job(1)),
                           fmt::format(R"({{"action":"cancel","job":"{}","revision":9}})", job(4))}));
    EXPECT_EQ(queued(*live), std::vector<std::string>{job(2)});
    // The first finish() reports the pass that the cancel asked for, and the second shows that
    // nothing more is owed.
    EXPECT_TRUE(app_->state<inbox::InboxState>().poll_gate.finish());
    EXPECT_FALSE(app_->state<inbox::InboxState>().poll_gate.finish());
}

TEST_F(LaneCancelTest, AFailedPostStopsBeforeTheInputIsInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 502, "");
    ASSERT_TRUE(app_->state<inbox::InboxState>().poll_gate.request());
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The cancellation could not be confirmed. Retry when online."}));
    // Job 1 was the one whose post failed, and it is still queued, so a retry finds the same work.
    EXPECT_EQ(queued(*live), (std::vector<std::string>{job(1), job(2)}));
    EXPECT_FALSE(app_->state<inbox::InboxState>().poll_gate.finish());  // no poll was asked for
}

TEST_F(LaneCancelTest, ALaneOfAnotherComputerOrAnUntrustedStoreIsRefusedBeforeAnythingIsPosted) {
    auto live = start_lane("m-2");
    receipts_for(live->sid);
    // The receipts just written are for m-1, but the lane's proof names m-2.
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The private sign-in changed."}));
    auto other = start_lane();
    // A lone brace is cut-off JSON, so the store cannot be read. It is written after start_lane,
    // which needs good receipts to queue its inputs.
    support::write_file(receipts_file(), "{");
    EXPECT_EQ(cancel(other->sid),
              std::unexpected(std::string{"ReDezidid's saved execution receipts need recovery."}));
    EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
