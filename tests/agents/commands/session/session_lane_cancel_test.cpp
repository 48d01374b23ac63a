// A private lane's cancel through the fake platform: each open job is
// cancelled there before its input is interrupted.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "lane_receipts_seam.h"
#include "session_cancel_fixture.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {
namespace {

using testing::LaneCancelTest;

TEST_F(LaneCancelTest, EachOpenJobIsCancelledOnThePlatformThenItsInputInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    // A pass runs already, so the poll asked for is one owed pass.
    ASSERT_TRUE(state().poll_gate.request());
    const auto answered = cancel(live->sid);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"action":"cancel","job":"j-1","revision":4})",
                                                 R"({"action":"cancel","job":"j-4","revision":9})"}));
    EXPECT_EQ(queued(*live), std::vector<std::string>{"in-2"});
    EXPECT_TRUE(state().poll_gate.finish());
    EXPECT_FALSE(state().poll_gate.finish());
}

TEST_F(LaneCancelTest, AFailedPostStopsBeforeTheInputIsInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 502, "");
    ASSERT_TRUE(state().poll_gate.request());
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The cancellation could not be confirmed. Retry when online."}));
    EXPECT_EQ(queued(*live), (std::vector<std::string>{"in-1", "in-2"}));
    EXPECT_FALSE(state().poll_gate.finish());  // no poll was asked for
}

TEST_F(LaneCancelTest, ALaneOfAnotherComputerOrWithoutAStoreIsRefusedBeforeAnythingIsPosted) {
    auto live = start_lane("m-2");
    receipts_for(live->sid);
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The private sign-in changed."}));
    testing::use_receipts(*app_, nullptr);
    auto other = start_lane();
    EXPECT_EQ(cancel(other->sid), std::unexpected(std::string{"The private job store is unavailable."}));
    EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
