/*
 * Checks what a start leaves behind when it succeeds, is refused before an adapter exists, is
 * refused by its gate, or is dropped halfway. Each test scripts an adapter, adjusts the fixture's
 * spec and then reads the traces: the sink's journal and changes, the adapter's transcript and the
 * recorded spawns. The fixture's TearDown closes a session that was started and confirms that the
 * adapter groups are gone.
 */
#include "agents/session/start/start.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/start/session_start_fixture.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;
using model_selection::Selection;
using ::testing::ElementsAre;

TEST_F(SessionStartTest, AStartReachesWaitingWithItsFirstRecordsInOrder) {
    // Committed before the start, so that the repository has a head for start_head to be compared
    // with.
    const auto head = repo_.commit("first");
    const Json set_answer{{"result", {{"configOptions", Json::array({model_option("m1")})}}}};
    support::AdapterScenario scenario{Json{{"initialize", published_initialize()},
                                           {"sessions", {"acp-7"}},
                                           {"commands", nullptr},
                                           {"sessionNew", new_session_ok()},
                                           {"requests", {{"session/set_config_option", set_answer}}}}};
    auto spec = spec_for(scenario);
    spec.selection = Selection::fixed("fixed", "m1", std::nullopt);
    spec.model = "m1";
    auto& result = start(std::move(spec));
    ASSERT_TRUE(result) << result.error().text();
    const auto summary = (*result)->summary();

    EXPECT_EQ(summary.state, State::waiting);
    EXPECT_EQ((*result)->start_head, head);
    EXPECT_EQ(summary.acp_session_id, "acp-7");
    // The pump journals the engine's first command list as it arrives, on a
    // task of its own, so its line may fall anywhere after the adapter opened.
    auto start_kinds = kinds();
    // Removes the update wherever it landed and checks that there was exactly one. What remains
    // has a fixed order and can be matched element by element.
    EXPECT_EQ(std::erase(start_kinds, "update"), 1u);
    EXPECT_THAT(start_kinds, ElementsAre("state:starting", "runtime_selection", "config", "state:waiting"));
    // The handshake is kept under the session's own key names, for instance agentInfo as agent.
    // The scripted answer has no meta, which shows up as an explicit null and not as an absent
    // key.
    EXPECT_EQ(summary.capabilities,
              (Json{{"agent", published_initialize()["agentInfo"]},
                    {"capabilities", published_initialize()["agentCapabilities"]},
                    {"auth_methods", published_initialize()["authMethods"]},
                    {"meta", nullptr}}));
    EXPECT_EQ(summary.config_options, Json::array({model_option("m1")}));
    // The first summary is published after the first records.
    const auto changes = sink_->changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().seq, 2u);
}

TEST_F(SessionStartTest, ChecksBeforeAnyAdapterLeaveNothingBehind) {
    support::AdapterScenario scenario{{{"sessionNew", new_session_ok()}}};
    {
        auto spec = spec_for(scenario);
        // A persona that comes without any agent provenance, which is refused as soon as it
        // carries a permission preference.
        spec.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}};
        spec.permission_preference = permission_preference::PermissionPreference::automatic;
        auto& result = start(std::move(spec));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Only a named agent can carry an owner permission preference.");
        // No summary comes with this refusal, unlike the gate's refusal further down, which
        // happens once an adapter is running.
        EXPECT_EQ(result.error().summary(), nullptr);
    }
    // From here on the sink answers with a lane proof for owner 7, which the cases below match or
    // miss.
    sink_->script([](support::RecordingSink::Script& script) {
        script.personal_lane = personal_jobs::LaneProof{.scope = {"https://c.example", 7, "m-1"},
                                                        .host_epoch = 1,
                                                        .lane = "quick",
                                                        .config_revision = 1,
                                                        .policy = "auto"};
    });
    struct Case {
        std::optional<std::string> effort;
        std::uint64_t owner;  // of the launch's provenance; the proof's is 7
        std::string_view refusal;
    };
    // Each case breaks one condition. The first two have the proof's owner but an effort of "low"
    // or none where the selection says "high"; the third has the right effort but owner 8 against
    // the proof's 7.
    const Case cases[] = {
        {"low", 7, "The private lane must confirm its exact model and captured owner policy."},
        {std::nullopt, 7, "The private lane must confirm its exact model and captured owner policy."},
        {"high", 8, "This private lane has no current owner launch proof."},
    };
    for (const auto& c : cases) {
        auto spec = spec_for(scenario);
        spec.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};
        spec.agent_provenance = AgentProvenance{.ownership_epoch = 0, .origin = "https://c.example", .owner = c.owner};
        spec.permission_preference = permission_preference::PermissionPreference::automatic;
        spec.model = "m1";
        spec.effort = c.effort;
        spec.selection = Selection::fixed("capacity", "m1", "high");
        auto& result = start(std::move(spec));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.refusal);
    }
    // Covers all four starts of this test, since the sink is not cleared between them: none wrote
    // a record or spawned a process.
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_EQ(spawn_count(), 0u);
}

TEST_F(SessionStartTest, ARefusingGateTearsDownBeforeAnyOption) {
    support::AdapterScenario scenario{{{"sessionNew", new_session_ok()}}};
    auto spec = spec_for(scenario);
    // Differs from the m1 that new_session_ok reports as current, so a start that got past the
    // gate would have an option to set.
    spec.model = "m2";
    spec.startup_gate = std::make_shared<const std::function<boost::asio::awaitable<std::optional<std::string>>()>>(
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string{"not now"}; });
    auto& result = start(std::move(spec));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "not now");
    ASSERT_NE(result.error().summary(), nullptr);
    EXPECT_EQ(result.error().summary()->detail, "not now");
    // The transcript is the adapter's own view, so this shows that the option request was never
    // received, not merely that its result was dropped.
    for (auto& entry : scenario.transcript()) EXPECT_NE(entry.value("received", ""), "session/set_config_option");
}

TEST_F(SessionStartTest, ADroppedStartLeavesNoAdapter) {
    // The adapter holds session/new for 600000 ms, ten minutes, so the one-second timeout below
    // strikes while the start is still waiting for that reply.
    support::AdapterScenario scenario{{{"sessionNew", {{{"steps", {{{"wait", {{"ms", 600000}}}}}}}}}}};
    auto spec = spec_for(scenario);
    auto clock = std::make_shared<rt::SystemClock>();
    // The lambda captures nothing and takes everything as parameters. Those are kept in the
    // coroutine's frame, whereas captures would live in the lambda object and could be gone when
    // the coroutine resumes.
    auto dropped = [](StartSpec spec, std::shared_ptr<SessionSink> sink,
                      std::shared_ptr<rt::SystemClock> clock) -> boost::asio::awaitable<bool> {
        auto raced = co_await rt::timeout(*clock, 1s, Session::try_start_typed(std::move(spec), std::move(sink)));
        // An empty result means that the timeout won, so true stands for a start that was dropped
        // and false for one that finished in time.
        co_return !raced.has_value();
    };
    EXPECT_TRUE(support::run_task(runtime_, dropped(std::move(spec), sink_, clock), 20s));
    // The adapter had already been spawned when the start was dropped, so there is a real process
    // for the teardown to end.
    EXPECT_EQ(spawn_count(), 1u);
    // The dropped start's teardown goes on after it returns: the session's
    // tasks end once they see the adapter's output close, and then nothing
    // but the test holds the sink. A runtime stopped before then leaves them
    // parked on each other.
    EXPECT_TRUE(support::wait_until([&] { return sink_.use_count() == 1; }, 20s));
}

}  // namespace
}  // namespace corvane::agents::session::testing
