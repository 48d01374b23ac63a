/*
 * Drives prepared starts to a refusal or to a live session and checks what each leaves behind. A
 * test first writes the grok program and the platform's replies, then starts, then compares the
 * lists kept by the recording doubles. Successful starts must show a registration and no
 * revocation, refused ones no running adapter and nothing still registered. A test that got a live
 * session closes it at its end.
 */
#include "agents/prepared_session_fixture.h"

#include "agents/commands/retire_attempt.h"
#include "agents/commands/spawn_gate.h"

namespace corvane::agents::commands {
namespace {

// The reference is never read. Its initialiser runs before main, so the environment is added
// before the tests start.
[[maybe_unused]] auto& display_environment = support::add_display_environment();

TEST_F(PreparedSessionTest, ARefusalBeforeTheGrantLeavesNothingToUndo) {
    // Writes only the program and not the auth.json that grok_adapter adds, so grok is found but
    // is not signed in.
    program("grok", "[ \"$1\" = version ] && echo 'grok 1.2.0'\nexit 1\n");
    const auto refused = start(item_start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Grok is not signed in \u2014 Open Terminal and run `grok login`");
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    // No platform reply was set up either: the start ends before it asks for a grant, so there is
    // no registration to revoke and no hold to release.
    EXPECT_TRUE(doubles.broker.registered.empty());
    EXPECT_TRUE(doubles.unpublished.held.empty());
}

TEST_F(PreparedSessionTest, APersonaStartRegistersTheLiveSession) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    // The detail is printed on failure because it says why a session is in another state.
    EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    ASSERT_EQ(doubles.broker.registered.size(), 1U);
    EXPECT_TRUE(doubles.broker.revoked.empty());
    // Placed in its scope by the gate, before the child ran.
    EXPECT_EQ(doubles.enforcer.prepared, (std::vector{resources::Slot{started->sid, 4096}}));
    // The hold on the session before it was published is let go exactly once, under the id the
    // caller got.
    EXPECT_EQ(doubles.unpublished.released, (std::vector{started->sid}));
    close(live);
}

TEST_F(PreparedSessionTest, AnAgentStartPassesTheGateAndRegisters) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start_agent(agent_launch());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    // Whole lists are compared, so a second check or a second clearing would fail the test as
    // well.
    EXPECT_EQ(doubles.gate.checked, (std::vector<std::pair<std::uint64_t, bool>>{{9, true}}));
    EXPECT_EQ(doubles.gate.cleared, std::vector<std::uint64_t>{9});
    // The start waited on the grant of this very session, and once it succeeded neither the broker
    // nor the grants were told to revoke.
    EXPECT_EQ(doubles.grants.waited, std::vector{started->sid});
    EXPECT_TRUE(doubles.broker.revoked.empty());
    EXPECT_TRUE(doubles.grants.revoked.empty());
    close(live);
}

TEST_F(PreparedSessionTest, AnAccountReboundBeforeTheSpawnStartsNoAdapter) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    // Needed because this start is undone after its grant, and undoing it reports the session's
    // end.
    platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    // Made before the registry changes, so the launch still carries the old choice.
    auto launch = agent_launch();
    // Another backup list since the launch was checked.
    app->state<AgentsState>().profiles.with([](profiles::Profiles& registry) {
        registry.agent_bindings.back().fallbacks.push_back({.engine = "grok", .profile = "default"});
    });
    const auto refused = start_agent(std::move(launch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), choice_changed_text);
    // The check falls between the grant and the spawn: the program was never run as an adapter,
    // though there is a grant to take back.
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_TRUE(adapters_gone());
    EXPECT_EQ(registered(), 0U);
    // Retired: the grant revoked, the end reported, the refusal noted.
    ASSERT_EQ(doubles.grants.revoked.size(), 1U);
    EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), 1U);
    // The note carries the same sentence that the caller received.
    EXPECT_EQ(doubles.notes.details, std::vector<std::string>{std::string{choice_changed_text}});
}

}  // namespace
}  // namespace corvane::agents::commands
