// Launch reservations under real threads, entered engines, and the launch
// task's result when its body finishes, throws or outlives its caller.

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agents/engines/state.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/commands/launch/reservations/run.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/init/states.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::launch {
namespace {

using session::SessionAnchor;
using session::State;

// A reservation is keyed by the pair, so agent(1, 7) and agent(2, 7) are different agents.
SessionAnchor agent(std::uint64_t group, std::uint64_t number) { return {SessionAnchor::Agent{group, number}}; }

// Folds a permit and a refusal into one string so tests can compare either with plain text. It
// does not take the permit: one held by a temporary result is released at the end of the calling
// statement.
std::string message_of(const std::expected<Permit, ReservationError>& result) {
    return result ? "permit" : std::string{to_message(result.error())};
}

class LaunchTest : public ::testing::Test {
protected:
    // Adding a sid again replaces the earlier session, which the table of states below uses to
    // change "s1" from case to case.
    std::shared_ptr<session::Session> add_session(std::string sid, SessionAnchor anchor, State state) {
        session::SessionSummary summary;
        summary.sid = sid;
        summary.anchor = std::move(anchor);
        summary.state = state;
        auto live = support::live_session(summary);
        sessions_.sessions.with([&](auto& map) { map[sid] = live; });
        return live;
    }
    Reservations& table() { return *sessions_.reservations; }

    // Declaration order matters: state_ needs dir_, and sessions_ needs dir_ and the clock of
    // state_. Destruction runs backwards, so the reservation table goes before the runtime, and
    // each launch test sees its permit released before it ends.
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "launch-test"}};
    support::TempDir dir_;
    AgentsState state_{{.data_dir = dir_.path()}};
    SessionsState sessions_{dir_.path(), state_.clock(), journal::Index{}};
    engines::EnginesState engine_state_;
};

// Two threads want the same agent and a third wants the same number in another group. In each
// round exactly one of the first two may win, and the third must not be affected.
TEST_F(LaunchTest, ConcurrentAcquireForOneAgentGivesOnePermit) {
    for (int round = 0; round < 200; ++round) {
        // Holds the three threads until all have arrived, so their acquire calls overlap as
        // closely as possible.
        std::latch start{3};
        // Each thread fills its own slot and the slots are read only after the joins, so they need
        // no lock.
        std::optional<std::expected<Permit, ReservationError>> first, second, other;
        auto take = [&](auto& slot, SessionAnchor anchor) {
            start.arrive_and_wait();
            slot.emplace(table().acquire(anchor, std::nullopt, sessions_.sessions));
        };
        std::thread a{[&] { take(first, agent(1, 7)); }};
        std::thread b{[&] { take(second, agent(1, 7)); }};
        std::thread c{[&] { take(other, agent(2, 7)); }};
        a.join();
        b.join();
        c.join();
        // The arrow reaches through the optional to the expected inside, so this compares permits
        // and not whether the slots were filled.
        ASSERT_NE(first->has_value(), second->has_value()) << "round " << round;
        const auto& refused = first->has_value() ? *second : *first;
        EXPECT_EQ(message_of(refused), "this agent is already starting or running");
        EXPECT_TRUE(other->has_value());
        EXPECT_EQ(table().pending_agents(), (std::set<AgentKey>{{1, 7}, {2, 7}}));
        // Clearing the slots destroys the permits, and that alone has to empty the table before
        // the next round.
        first.reset();
        second.reset();
        other.reset();
        ASSERT_TRUE(table().pending_agents().empty());
    }
    auto again = table().acquire(agent(1, 7), std::nullopt, sessions_.sessions);
    EXPECT_TRUE(again.has_value());
}

// Starting, running and waiting sessions block their agent, while exited and failed ones do not.
// The exception leaves out one sid: "s1" lets the running session pass, but "other" matches
// nothing here and the refusal stands.
TEST_F(LaunchTest, LiveSessionsOfTheAgentBlockUnlessFinalOrExcepted) {
    struct Case {
        State state;
        std::optional<std::string_view> except_sid;
        std::string_view result;
    };
    const Case cases[] = {
        {State::starting, std::nullopt, "this agent is already starting or running"},
        {State::running, std::nullopt, "this agent is already starting or running"},
        {State::waiting, std::nullopt, "this agent is already starting or running"},
        {State::waiting, "other", "this agent is already starting or running"},
        {State::running, "s1", "permit"},
        {State::exited, std::nullopt, "permit"},
        {State::failed, std::nullopt, "permit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{session::wire_word(c.state)} + " " + std::string{c.except_sid.value_or("-")});
        add_session("s1", agent(1, 7), c.state);
        // Both run in the same group, one as another agent and one as a persona, and neither may
        // block agent 7.
        add_session("s2", agent(1, 8), State::running);
        add_session("s3", SessionAnchor{SessionAnchor::Persona{1, "my-agent"}}, State::running);
        // The permit is a temporary that ends with this statement, so the table is empty again
        // even in the cases that succeed.
        EXPECT_EQ(message_of(table().acquire(agent(1, 7), c.except_sid, sessions_.sessions)), c.result);
        EXPECT_TRUE(table().pending_agents().empty());
    }
}

// Item and persona anchors get permits without a key, so two can be held at once and a running
// session on the same item does not block them.
TEST_F(LaunchTest, OtherAnchorsAreNeverReserved) {
    add_session("s1", SessionAnchor{SessionAnchor::Item{1, 7}}, State::running);
    const SessionAnchor anchors[] = {{SessionAnchor::Item{1, 7}}, {SessionAnchor::Persona{1, "my-agent"}}};
    for (const auto& anchor : anchors) {
        auto one = table().acquire(anchor, std::nullopt, sessions_.sessions);
        auto two = table().acquire(anchor, std::nullopt, sessions_.sessions);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->key(), std::nullopt);
        EXPECT_TRUE(table().pending_agents().empty());
        // A keyless permit still refuses an updating engine and enters nothing.
        EXPECT_FALSE(one->enter_engine("codex", engine_state_, engines::EngineId::codex));
        EXPECT_FALSE(table().has_pending_on("codex"));
    }
}

// The source is left out of the search for live sessions, so a running "src" still gives a permit
// while the waiting "twin" blocks it.
TEST_F(LaunchTest, RefreshSuccessorIsBlockedOnlyByOtherSessions) {
    auto source = add_session("src", agent(1, 7), State::running);
    auto successor = table().acquire_refresh(*source, sessions_.sessions);
    EXPECT_EQ(message_of(successor), "permit");
    // Assigning an error destroys the permit. If it were still held, the next refusal could come
    // from the reservation instead of from "twin".
    successor = std::unexpected(ReservationError::already_running);

    add_session("twin", agent(1, 7), State::waiting);
    EXPECT_EQ(message_of(table().acquire_refresh(*source, sessions_.sessions)),
              "this agent is already starting or running");

    // With the map empty, the last refusal can come only from the state of the source itself.
    sessions_.sessions.with([](auto& map) { map.clear(); });
    auto ended = session::SessionSummary{};
    ended.sid = "gone";
    ended.anchor = agent(1, 7);
    ended.state = State::failed;
    EXPECT_EQ(message_of(table().acquire_refresh(*support::live_session(ended), sessions_.sessions)),
              "The source session has ended.");
    EXPECT_TRUE(table().pending_agents().empty());
}

// Reserving an agent and entering an engine are separate steps: acquire makes the agent pending,
// but the engine counts as pending only after a successful enter_engine.
TEST_F(LaunchTest, EnteredEnginesFollowThePermit) {
    auto permit = table().acquire(agent(1, 7), std::nullopt, sessions_.sessions);
    ASSERT_TRUE(permit);
    EXPECT_FALSE(table().has_pending_on("codex"));  // reserved, not yet entered
    EXPECT_EQ(table().pending_agents(), (std::set<AgentKey>{{1, 7}}));

    // enter_engine returns whether the engine is being updated. For gemini, marked here, it gives
    // true and records nothing; for codex it gives false and the engine becomes pending.
    engine_state_.updating.with([](auto& engines) { engines.insert(engines::EngineId::gemini); });
    EXPECT_TRUE(permit->enter_engine("gemini", engine_state_, engines::EngineId::gemini));
    EXPECT_FALSE(table().has_pending_on("gemini"));

    EXPECT_FALSE(permit->enter_engine("codex", engine_state_, engines::EngineId::codex));
    EXPECT_TRUE(table().has_pending_on("codex"));
    // Engine names are matched with their case.
    EXPECT_FALSE(table().has_pending_on("Codex"));

    // Moving the permit moves the reservation; only the last holder releases.
    auto moved = std::move(*permit);
    // This destroys the moved-from permit, which must release nothing because the reservation now
    // belongs to moved.
    permit = std::unexpected(ReservationError::already_running);
    EXPECT_TRUE(table().has_pending_on("codex"));
    { auto released = std::move(moved); }
    EXPECT_FALSE(table().has_pending_on("codex"));
    EXPECT_TRUE(table().pending_agents().empty());
}

// Stays open until go delivers, so the test decides when the launch ends; a receive without a
// value gives -1. The permit is a parameter and lives in the coroutine frame, so the reservation
// lasts across the wait. The flag is held by reference and must outlive the body.
rt::asio::awaitable<int> finishing_body(Permit permit, rt::OneshotReceiver<int> go, std::atomic<bool>& ended) {
    auto value = co_await go.receive();
    static_cast<void>(permit);
    ended = true;
    co_return value.value_or(-1);
}

rt::asio::awaitable<int> throwing_body(Permit permit) {
    static_cast<void>(permit);
    throw std::runtime_error("launch body broke");
    // Out of reach but needed: without a coroutine keyword this would be an ordinary function that
    // throws at the call, not inside the launch task.
    co_return 0;
}

// Taken by value so that the handle lives in this frame while its result is awaited.
rt::asio::awaitable<std::expected<int, LaunchError>> wait_for(Launched<int> launched) {
    co_return co_await launched.result();
}

TEST_F(LaunchTest, RunDeliversTheBodysResult) {
    std::atomic<bool> ended{false};
    auto permit = table().acquire(agent(1, 7), std::nullopt, sessions_.sessions);
    auto channel = rt::oneshot<int>();
    auto launched = run(runtime_, finishing_body(std::move(*permit), std::move(channel.second), ended));
    ASSERT_TRUE(channel.first.send(5));
    EXPECT_EQ(support::run_task(runtime_, wait_for(std::move(launched))), 5);
    // The result may arrive before the body's frame is destroyed, so the release is waited for and
    // not checked at once.
    EXPECT_TRUE(support::wait_until([&] { return table().pending_agents().empty(); }));
}

TEST_F(LaunchTest, AThrowingBodyLeavesNoEntryAndReportsTheTaskDidNotFinish) {
    auto permit = table().acquire(agent(1, 7), std::nullopt, sessions_.sessions);
    auto result = support::run_task(runtime_, wait_for(run(runtime_, throwing_body(std::move(*permit)))));
    ASSERT_FALSE(result);
    EXPECT_EQ(to_message(result.error()), "the session launch task did not finish");
    // Checked without a wait: the reservation must already be gone when the failure is reported.
    EXPECT_TRUE(table().pending_agents().empty());
    EXPECT_TRUE(table().acquire(agent(1, 7), std::nullopt, sessions_.sessions).has_value());
}

TEST_F(LaunchTest, ALaunchRunsOnWhenItsCallerStopsWaiting) {
    std::atomic<bool> ended{false};
    auto permit = table().acquire(agent(1, 7), std::nullopt, sessions_.sessions);
    auto channel = rt::oneshot<int>();
    {
        // Dropped at the end of this block without being awaited, while the body still waits on
        // go. The body owns the permit, so the reservation has to remain.
        auto launched = run(runtime_, finishing_body(std::move(*permit), std::move(channel.second), ended));
    }
    EXPECT_EQ(table().pending_agents(), (std::set<AgentKey>{{1, 7}}));
    ASSERT_TRUE(channel.first.send(1));
    // The flag is set before the frame lets go of the permit, so the flag alone would not show the
    // release.
    EXPECT_TRUE(support::wait_until([&] { return ended.load() && table().pending_agents().empty(); }));
}

}  // namespace
}  // namespace corvane::agents::launch
