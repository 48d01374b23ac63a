// Closing sessions against the real agents and sign-in states: live
// sessions over the scripted adapter, refresh successors in the refresh
// store, and interrupted sessions in the index file.

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/commands/session/frame.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_changes_fixture.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {
namespace {

using testing::boxed;
using testing::Json;
using ::testing::ElementsAre;

// The supervisor's stop notice is replaced by a recorder, so these tests can tell both whether a
// close sent one and for which agent.
class CloseCommandTest : public testing::SessionChangesTest {
protected:
    void SetUp() override {
        SessionChangesTest::SetUp();
        // The base SetUp must come first, as it provides app_. The callback is a coroutine that
        // reaches this through its stored closure, so the closure has to stay in place while a
        // call runs. Its lock is never held across a suspension, because there is no co_await
        // inside.
        account_neighbours(*app_).mark_stopped = [this](framework::App&,
                                                        std::uint64_t agent) -> boost::asio::awaitable<void> {
            std::lock_guard lock{mutex_};
            stopped_.push_back(agent);
            co_return;
        };
    }
    std::expected<session::SessionSummary, std::string> close(const std::string& sid) {
        return *run(boxed(agent_session_close(*app_, sid)));
    }
    // Returns a copy made under the lock, so a test can compare it while commands may still be
    // recording.
    std::vector<std::uint64_t> stopped() {
        std::lock_guard lock{mutex_};
        return stopped_;
    }
    // Reads the file and not the loaded index, so it shows what was really saved. A sid without a
    // row gives a JSON null, which is why callers check is_object before looking up keys.
    Json saved_entry(const std::string& sid) const {
        const auto file = Json::parse(support::read_file(data_.path() / "agents" / "index.json"));
        for (const auto& entry : file.at("sessions"))
            if (entry.at("sid") == sid) return entry;
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<std::uint64_t> stopped_;
};

TEST_F(CloseCommandTest, AReplacedSessionClosesItsSuccessor) {
    support::AdapterScenario source{scenario_json()};
    support::AdapterScenario successor{scenario_json()};
    auto old = start("old", source);
    auto next = start("new", successor);
    // The completed operation is the only link between the two sessions: source "old", target
    // "new". Closing "old" follows it and answers for "new".
    auto saved = app_->state<context_refresh::RefreshState>().with_store([](refresh_store::Store& store) {
        return store.commit([](refresh_store::Data& data) {
            refresh_store::Operation operation;
            operation.operation = "op-1";
            operation.source_sid = "old";
            operation.target_sid = "new";
            operation.phase = refresh_store::Phase::complete;
            data.operations.push_back(std::move(operation));
        });
    });
    ASSERT_TRUE(saved) << saved.error();

    auto answer = close("old");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->sid, "new");
    EXPECT_EQ(answer->state, session::State::exited);
    EXPECT_EQ(answer->stop, std::nullopt);  // a work item's session ends without a stop fact
    EXPECT_EQ(next->state(), session::State::exited);
    // Only the successor ends. The replaced session was left running and must still be live, which
    // shows that the close was redirected and not applied to both.
    EXPECT_TRUE(session::is_live(old->state()));
    EXPECT_TRUE(stopped().empty());
}

TEST_F(CloseCommandTest, AnAgentsRunningSessionStopsForItsOwnerAndTellsTheSupervisor) {
    sign_in();
    support::AdapterScenario adapter{scenario_json()};
    // The agent anchor and the provenance make this an agent's session. That is what gives its
    // close a stop fact with the reason "owner" and a notice for agent 9, where a work item's
    // session gets neither.
    start("a-1", adapter, testing::agent_anchor, source());

    auto answer = close("a-1");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->state, session::State::exited);
    EXPECT_EQ(answer->stop, (session::StopFact{.reason = "owner", .value = std::nullopt}));
    EXPECT_THAT(stopped(), ElementsAre(9u));
}

TEST_F(CloseCommandTest, AnInterruptedAgentSessionIsStoppedOnRecordOnly) {
    sign_in();
    // Only a row exists, with no process and no live session, so the close has nothing to end and
    // can only write the stop into the index.
    index("gone", testing::agent_anchor, source(), "failed");
    // The second round closes a session already stopped on record. It must give the same answer
    // and row, and it notifies the supervisor again, hence two entries of 9 below.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = close("gone");
        ASSERT_TRUE(answer) << answer.error();
        // The fact writes no "value" when it has none.
        EXPECT_EQ(session::to_json(*answer).at("stop"), (Json{{"reason", "owner"}}));
        EXPECT_EQ(answer->detail, std::string{interrupted_stopped});
        const auto entry = saved_entry("gone");
        ASSERT_TRUE(entry.is_object());
        EXPECT_EQ(entry.at("stop"), (Json{{"reason", "owner"}}));
    }
    EXPECT_THAT(stopped(), ElementsAre(9u, 9u));

    // Only an agent's session is stopped on record; a sid nobody knows is
    // refused before any lookup.
    index("done", testing::item_anchor);
    // "done" does have a row, but it belongs to a work item and is not live, so it gets the same
    // answer as a sid that does not exist.
    EXPECT_EQ(close("done").error(), unknown_session);
    EXPECT_EQ(close("nobody").error(), unknown_session);
    // Signing in as a different user leaves the row as it was. The refusal now comes from whose
    // session it is, not from its state.
    sign_in(testing::owner + 1, "t2");
    EXPECT_EQ(close("gone").error(), other_sign_in);
}

}  // namespace
}  // namespace corvane::agents::commands
