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

TEST_F(PreparedSessionTest, APersonaStartRegistersTheLiveSession) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    ASSERT_EQ(doubles.broker.registered.size(), 1U);
    EXPECT_TRUE(doubles.broker.revoked.empty());
    // Placed in its scope by the gate, before the child ran.
    EXPECT_EQ(doubles.enforcer.prepared, (std::vector{resources::Slot{started->sid, 4096}}));
    EXPECT_EQ(doubles.unpublished.released, (std::vector{started->sid}));
    close(live);
}

}  // namespace
}  // namespace corvane::agents::commands
