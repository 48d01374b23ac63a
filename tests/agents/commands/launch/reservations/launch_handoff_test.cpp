// The hand-off's last step on a real application under Xvfb: the agent's
// reservation is gone and the successor holds the handed inputs behind its
// own queue.

#include <gtest/gtest.h>

#include "agents/commands/launch/reservations/handoff.h"
#include "agents/runtime/state/sessions.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"

namespace corvane::agents::launch {
namespace {

using session::QueuedInput;
using session::SessionAnchor;
using session::TurnOrigin;

// Wraps the text in a one-block array. Unless an origin is passed the input has a default one, so
// in the test below only "a1" carries a recovery identity.
QueuedInput input(std::string text, TurnOrigin origin = {}) {
    return QueuedInput{nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(text)}}}),
                       std::move(origin)};
}

TEST(LaunchHandoff, ReleasesTheAgentAndQueuesTheInputsAtTheBack) {
    support::TempDir home{"corvane-handoff"};
    support::use_private_homes(home.path());
    auto created = framework::App::create(framework::AppConfig{});
    ASSERT_TRUE(created);
    auto& app = **created;
    // Managed first, because the states below are given the runtime's address.
    app.manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"});
    auto& runtime = app.state<rt::Runtime>();
    app.manage<auth::AuthState>(std::string{"https://api.corvane.example"});
    manage_states(app, Stores{.data_dir = home / "data"}, StateDeps{.runtime = &runtime});
    auto& state = app.state<SessionsState>();

    const SessionAnchor anchor{SessionAnchor::Agent{1, 7}};
    // Taken before the successor is registered: once a waiting session of this agent is in the
    // map, acquire would refuse.
    auto permit = state.reservations->acquire(anchor, std::nullopt, state.sessions);
    ASSERT_TRUE(permit);
    session::SessionSummary summary;
    summary.sid = "successor";
    summary.anchor = anchor;
    summary.state = session::State::waiting;
    auto successor = support::live_session(summary);
    // Queued ahead of the hand-off, so the final order shows whether the handed inputs went behind
    // it.
    successor->inner.with([](session::Inner& in) { in.queue.push_back(input("q1")); });
    state.sessions.with([&](auto& map) { map[summary.sid] = successor; });

    // The token "T" travels with "a1" and must end up in the successor's recovery_tokens as well
    // as in its queue.
    const TurnOrigin recovered{TurnOrigin::Request{5, std::nullopt, 2, session::RecoveryIdentity{2, "T", "s"}, false}};
    // Moving the permit in gives the reservation to the hand-off, so the agent is free afterwards
    // only if the call has let it go.
    activate_handoff(std::move(*permit), successor, {input("a1", recovered), input("a2")}, anchor, app);

    EXPECT_TRUE(state.reservations->pending_agents().empty());
    successor->inner.with([&](const session::Inner& in) {
        // A failed ASSERT leaves only this lambda, which is enough to keep the indexing below
        // within the queue.
        ASSERT_EQ(in.queue.size(), 3u);
        EXPECT_EQ(in.queue[0], input("q1"));
        EXPECT_EQ(in.queue[1], input("a1", recovered));
        EXPECT_EQ(in.queue[2], input("a2"));
        EXPECT_TRUE(in.recovery_tokens.contains("T"));
    });
    // The published list settles before the application goes.
    EXPECT_TRUE(support::pump_until([&] { return !state.session_events.is_running(); }));
    // The worker threads stop while the application and its states still exist; both are destroyed
    // as the test returns.
    runtime.shutdown();
}

}  // namespace
}  // namespace corvane::agents::launch
