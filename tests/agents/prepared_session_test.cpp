#include "agents/prepared_session_fixture.h"

namespace corvane::agents::commands {
namespace {

[[maybe_unused]] auto& display_environment = support::add_display_environment();

TEST_F(PreparedSessionTest, ARefusalBeforeTheGrantLeavesNothingToUndo) {
    program("grok", "[ \"$1\" = version ] && echo 'grok 1.2.0'\nexit 1\n");
    const auto refused = start(item_start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Grok is not signed in \u2014 Open Terminal and run `grok login`");
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    EXPECT_TRUE(doubles.broker.registered.empty());
    EXPECT_TRUE(doubles.unpublished.held.empty());
}

}  // namespace
}  // namespace corvane::agents::commands
