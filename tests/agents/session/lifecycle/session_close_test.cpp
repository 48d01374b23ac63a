#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "rt/clock.h"
#include "session_lifecycle_fixture.h"
#include "support/acp_peer.h"

namespace corvane::agents::session::testing {
namespace {

using agents::testing::group_gone;
using ::testing::ElementsAre;

// What the sink was told besides the plain questions a summary asks.
std::vector<std::string> outward(const support::RecordingSink& sink) {
    static const std::set<std::string> questions{"recovery_version", "host_handoff", "personal_lane",
                                                 "launch_reason", "has_pending_reply", "input_receipt"};
    std::vector<std::string> out;
    for (auto& op : sink.ops())
        if (!questions.contains(op)) out.push_back(op);
    return out;
}

QueuedInput queued(std::string text) {
    return {.content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}), .origin = {}};
}

// A hung adapter: it answers the handshake, then its shell lingers after the
// adapter has gone, so the group never empties by itself.
class SessionCloseTest : public LifecycleTest {
protected:
    acp::SpawnSpec hung(const support::AdapterScenario& scenario) const {
        return wrapped(scenario, "trap '' TERM", "exec sleep 1000");
    }
    support::AdapterScenario scenario{{}};
};

TEST_F(SessionCloseTest, CloseForRecordsTheStopBeforeTheTeardownAndOnlyOnce) {
    auto session = make();
    auto live = opened(*session, scripted(scenario));
    const pid_t group = session->root_pid();
    session->inner.with([](Inner& in) {
        in.busy = true;
        in.queue.push_back(queued("a"));
        in.pending_permissions["p1"] = PendingPermission{};
    });
    sink().clear();

    run(session->close_for({.kind = supervisor::StopKind::context, .value = 30}));
    EXPECT_THAT(kinds(), ElementsAre("stopped", "answer", "state"));
    EXPECT_EQ(sink().lines()[0].payload.dump(), R"({"reason":"context","value":30})");
    EXPECT_EQ(sink().lines()[1].payload.dump(), R"({"request_id":"p1","outcome":"cancelled"})");
    EXPECT_EQ(sink().lines()[2].payload.dump(), R"({"state":"exited","detail":null})");
    EXPECT_THAT(outward(sink()), ElementsAre("update", "update", "update", "changed", "work_ended"));
    EXPECT_THAT(sink().work_ends(), ElementsAre(std::optional<std::string>{"context"}));
    // The summary went out while the adapter still ran: it shows the stop.
    EXPECT_EQ(sink().changes().at(0).stop, (StopFact{.reason = "context", .value = 30}));
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(session->root_pid(), 0);
    EXPECT_FALSE(session->cx());
    EXPECT_EQ(enforcer.released(), std::vector<std::string>{"s1"});
    EXPECT_TRUE(session->inner.with([](const Inner& in) {
        return in.closing && !in.busy && in.queue.empty() && in.pending_permissions.empty() && !in.events;
    }));

    // A second close_for, and one after a failure, do nothing at all.
    sink().clear();
    run(session->close_for({.kind = supervisor::StopKind::owner}));
    EXPECT_TRUE(sink().ops().empty());
    EXPECT_EQ(enforcer.released().size(), 1u);
}

TEST_F(SessionCloseTest, TheStopFactCarriesANumberOnlyForContextAndIdle) {
    struct Case {
        supervisor::StopReason reason;
        std::string payload;
    };
    const Case cases[] = {
        {{.kind = supervisor::StopKind::context, .value = 30}, R"({"reason":"context","value":30})"},
        {{.kind = supervisor::StopKind::idle, .value = 15}, R"({"reason":"idle","value":15})"},
        {{.kind = supervisor::StopKind::owner}, R"({"reason":"owner"})"},
        {{.kind = supervisor::StopKind::quit, .value = 7}, R"({"reason":"quit"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.reason.word()});
        auto session = make();
        run(session->close_for(c.reason));
        EXPECT_EQ(sinks.back()->lines().at(1).payload.dump(), c.payload);
    }
}

TEST_F(SessionCloseTest, CloseSetsExitedAfterTheAdapterIsGoneAndRepeats) {
    auto session = make();
    auto live = opened(*session, scripted(scenario));
    const pid_t group = session->root_pid();
    session->inner.with([](Inner& in) {
        in.busy = true;
        in.queue.push_back(queued("a"));
        in.queue.push_back(queued("b"));
    });
    sink().clear();

    run(session->close());
    EXPECT_THAT(kinds(), ElementsAre("state"));
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(session->state(), State::exited);
    const auto ops = sink().ops();
    // A plain close records no stop and no cancel was asked: the dropped
    // inputs get no "cancelled" receipt, so their durable copies stay for
    // recovery.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "input_receipt"), 0);

    // Again: only the scope release and the handle drop run; the state stays.
    sink().clear();
    run(session->close());
    EXPECT_TRUE(outward(sink()).empty());
    EXPECT_EQ(enforcer.released().size(), 2u);
    EXPECT_EQ(session->state(), State::exited);
}

TEST_F(SessionCloseTest, ClosingAFailedSessionKeepsItFailed) {
    auto session = make();
    session->fail("engine broke");
    sink().clear();
    run(session->close_for({.kind = supervisor::StopKind::owner}));
    EXPECT_TRUE(sink().ops().empty());
    run(session->close());
    EXPECT_EQ(session->state(), State::failed);
    EXPECT_TRUE(outward(sink()).empty());
}

// Without a connection the group handle stays, so kill_group still reaches
// the adapter; a second kill does nothing.
TEST_F(SessionCloseTest, ATeardownWithoutAConnectionLeavesTheGroupForKillGroup) {
    auto session = make();
    auto child = acp::spawn(raw("exec sleep 1000"));
    ASSERT_TRUE(child);
    const pid_t group = child->id();
    session->tree.with([&](std::optional<process::ProcessTree>& held) { held = child->tree(); });
    session->inner.with([](Inner& in) { in.stderr_tail = {"kept"}; });

    run(session->teardown());
    EXPECT_EQ(session->root_pid(), group);
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.stderr_tail; }), std::vector<std::string>{"kept"});
    EXPECT_EQ(enforcer.released(), std::vector<std::string>{"s1"});

    session->kill_group();
    EXPECT_EQ(session->root_pid(), 0);
    EXPECT_TRUE(support::wait_until([&] {
        auto status = child->try_wait();
        return status && status->has_value();
    }));
    EXPECT_TRUE(group_gone(group));
    session->kill_group();
}

// The real budgets: the adapter's shell outlives the connection, so the close
// waits out its 5 s, kills the group and confirms it gone within 1 s more.
TEST_F(SessionCloseTest, AHungAdapterIsKilledAtTheCloseDeadline) {
    auto session = make();
    auto live = opened(*session, hung(scenario));
    const pid_t group = session->root_pid();
    run(session->close_for({.kind = supervisor::StopKind::owner}), 8s);
    EXPECT_TRUE(agents::testing::group_empty(group));
    EXPECT_EQ(session->state(), State::exited);
    for (const auto& message : messages())
        EXPECT_NE(message, "agents: adapter cleanup exceeded its budget or could not confirm tree exit");
}

TEST_F(SessionCloseTest, AQuitWithOneHungAdapterKillsEveryGroupAfterItsBudget) {
    auto quick = make("s1");
    auto stuck = make("s2");
    auto quick_live = opened(*quick, scripted(scenario));
    auto stuck_live = opened(*stuck, hung(scenario));
    const pid_t quick_group = quick->root_pid();
    const pid_t stuck_group = stuck->root_pid();
    logs.clear();

    run(close_all({quick, stuck}, {.kind = supervisor::StopKind::quit}, quit_close, *quick->clock), 8s);
    EXPECT_THAT(messages(), ::testing::Contains("agents: close budget exceeded; killing survivors"));
    EXPECT_TRUE(group_gone(quick_group));
    EXPECT_TRUE(group_gone(stuck_group));
    EXPECT_EQ(stuck->root_pid(), 0);
    for (const auto& session : {quick, stuck}) {
        EXPECT_EQ(session->state(), State::exited);
        EXPECT_EQ(session->summary().stop, (StopFact{.reason = "quit", .value = std::nullopt}));
    }
}

// Within the budget, a sign-out kills nothing, a quit kills every group
// all the same: a group the teardown left (no connection) shows which.
TEST_F(SessionCloseTest, CloseAllKillsAfterAFinishedCloseOnlyAtQuit) {
    struct Case {
        const char* name;
        CloseAllRule rule;
        bool killed;
    };
    const Case cases[] = {{"sign-out", sign_out_close, false}, {"quit", quit_close, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        auto child = acp::spawn(raw("exec sleep 1000"));
        ASSERT_TRUE(child);
        session->tree.with([&](std::optional<process::ProcessTree>& held) { held = child->tree(); });
        logs.clear();
        run(close_all({session}, {.kind = supervisor::StopKind::auth}, c.rule, *session->clock));
        EXPECT_EQ(session->root_pid() == 0, c.killed);
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(session->state(), State::exited);
    }
}

}  // namespace
}  // namespace corvane::agents::session::testing
