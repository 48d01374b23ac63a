/*
 * Covers the ways a session stops without an ordinary close: failing with or without the adapter's
 * last stderr lines, ending a helper, stopping a turn for a full disk, marking for low resources,
 * handing its queue to a restart, and an adapter that exits by itself. Tests set the session's
 * inner state directly, make one call, then compare the sink's lines, the log and the summary.
 * Flags such as closing and cancelling, together with a final state, decide whether a later call
 * still acts, so several tests repeat a call to show it does nothing.
 */
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "session_lifecycle_fixture.h"
#include "support/acp_peer.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using agents::testing::group_gone;
using ::testing::ElementsAre;

// Builds one input holding a single text block and a default origin. Equal texts give equal
// inputs, which the restart test relies on when it compares whole queues.
QueuedInput queued_input(std::string text) {
    return {.content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}), .origin = {}};
}

std::vector<std::string> errors(support::LogCapture& logs) {
    // Keeps error lines only, so other messages logged during a teardown do not upset the exact
    // comparisons.
    std::vector<std::string> out;
    for (auto& line : logs.take())
        if (line.level == log::Level::error) out.push_back(line.message);
    return out;
}

class SessionFailureTest : public LifecycleTest {
protected:
    support::AdapterScenario scenario{{}};
};

// The adapter's stderr goes into the detail shown for the session, joined with " | " after the
// message, while the log gets the bare message.
TEST_F(SessionFailureTest, TheDetailShowsTheAdaptersLinesAndTheLogOnlyTheMessage) {
    struct Case {
        const char* name;
        std::string before;
        // Raw stderr lines to wait for. In "only secrets" both lines arrive, and the detail is
        // still just "M", so filtering happens after the lines are collected.
        std::size_t lines;
        std::string detail;
    };
    const Case cases[] = {
        {"two lines", "echo 'line A' >&2; echo 'line B' >&2", 2, "M — line A | line B"},
        {"nothing", "true", 0, "M"},
        {"only secrets", "echo 'my Token is x' >&2; echo 'BEARER y' >&2", 2, "M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        auto live = opened(*session, wrapped(scenario, c.before));
        const pid_t group = session->root_pid();
        // Stderr arrives on its own time; failing the session earlier could build the detail from
        // an incomplete tail.
        ASSERT_TRUE(support::wait_until([&] { return live_tail(*session).size() == c.lines; }));
        logs.clear();

        run(session->fail_with_tail("M"));
        EXPECT_EQ(session->state(), State::failed);
        EXPECT_EQ(session->summary().detail, c.detail);
        // The last line written to the sink must carry the same detail as the summary.
        EXPECT_EQ(sinks.back()->lines().back().payload, (Json{{"state", "failed"}, {"detail", c.detail}}));
        EXPECT_THAT(errors(logs), ElementsAre("agents: s1 failed: M"));
        // fail_with_tail also tears the session down: the process group has ended and the
        // connection is dropped by the time it returns.
        EXPECT_TRUE(group_gone(group));
        EXPECT_FALSE(has_connection(*session));
    }
}

// Of 25 lines the last 20 count, and the one naming authorization is left
// out; after the teardown took the connection its kept lines are used.
TEST_F(SessionFailureTest, AfterATeardownTheKeptTailIsUsedWithoutSecretLines) {
    const std::string before =
        "i=1; while [ $i -le 25 ]; do if [ $i = 12 ]; then echo 'AuThOrIzAtIoN: basic x' >&2; "
        "else echo \"line $i\" >&2; fi; i=$((i+1)); done";
    auto session = make();
    auto live = opened(*session, wrapped(scenario, before));
    ASSERT_TRUE(support::wait_until([&] { return live_tail(*session).size() == 25; }));
    // Closing, as every caller of a teardown is, so the pump stands back.
    session->inner.with([](Inner& in) { in.closing = true; });
    run(session->teardown());

    const auto kept = session->inner.with([](const Inner& in) { return in.stderr_tail; });
    ASSERT_EQ(kept.size(), 19u);
    EXPECT_EQ(kept.front(), "line 6");
    EXPECT_EQ(kept.back(), "line 25");
    EXPECT_EQ(std::find(kept.begin(), kept.end(), "line 12"), kept.end());

    run(session->fail_with_tail("M"));
    const auto detail = *session->summary().detail;
    EXPECT_TRUE(detail.starts_with("M — line 6 | line 7 | ")) << detail;
    EXPECT_EQ(detail.find("AuThOrIzAtIoN"), std::string::npos);
}

// Messages can have adapter output built into them, so the log cuts them short while the summary
// keeps the full text.
TEST_F(SessionFailureTest, TheLogCarriesNoAdapterOutput) {
    struct Case {
        std::string message;
        std::string logged;
    };
    // The second message is cut at its first dash. The third keeps its first colon and is cut only
    // after "ended before it opened", where the adapter's own words begin.
    const Case cases[] = {
        {"plain failure", "agents: s1 failed: plain failure"},
        {"sign in required — token expired — retry", "agents: s1 failed: sign in required"},
        {"adapter could not start: adapter connection ended before it opened: boom | the key is k",
         "agents: s1 failed: adapter could not start: adapter connection ended before it opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto session = make();
        logs.clear();
        session->fail(c.message);
        EXPECT_THAT(errors(logs), ElementsAre(c.logged));
        EXPECT_EQ(session->summary().detail, c.message);
    }
}

TEST_F(SessionFailureTest, FailOnAFinalSessionStillLogsAndDropsPendingWork) {
    auto session = make();
    // A final state is set first, so the failure that follows must not replace it.
    session->set_state(State::exited);
    session->inner.with([](Inner& in) {
        in.pending_permissions["p1"] = PendingPermission{};
        in.queue.push_back(queued_input("a"));
    });
    sink().clear();
    logs.clear();

    session->fail("late");
    EXPECT_THAT(errors(logs), ElementsAre("agents: s1 failed: late"));
    // The waiting permission still gets its answer, but no "state" line follows because the state
    // did not change.
    EXPECT_THAT(kinds(), ElementsAre("answer"));
    EXPECT_EQ(session->state(), State::exited);
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.queue.empty() && in.pending_permissions.empty(); }));
}

// A helper that is already closing or finished must be left exactly as it was, with no output, log
// or release.
TEST_F(SessionFailureTest, EndHelperStandsBackOnceClosingOrFinal) {
    struct Case {
        const char* name;
        bool closing;
        bool final;
        bool acts;
    };
    const Case cases[] = {
        {"closing", true, false, false}, {"final", false, true, false}, {"live", false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make(c.name);
        if (c.final) session->set_state(State::exited);
        session->inner.with([&](Inner& in) {
            in.closing = c.closing;
            in.busy = true;
        });
        sinks.back()->clear();
        logs.clear();
        // The enforcer's list grows across the cases, so only the difference from here on belongs
        // to this one.
        const auto releases = enforcer.released().size();

        run(session->end_helper("Your Google helper's tools changed, so it was stopped."));
        EXPECT_EQ(session->state() == State::failed, c.acts);
        EXPECT_EQ(sinks.back()->ops().empty(), !c.acts);
        EXPECT_EQ(logs.take().empty(), !c.acts);
        EXPECT_EQ(enforcer.released().size() - releases, c.acts ? 1u : 0u);
        // Busy was set before the call; it stays set when end_helper stands back and is cleared
        // when it acts.
        EXPECT_EQ(session->inner.with([](const Inner& in) { return in.busy; }), !c.acts);
    }
}

// Acts only on a running turn that nothing else is ending. The call cancels the turn and leaves
// the session usable, moving it to waiting instead of a final state.
TEST_F(SessionFailureTest, TheDiskStopInterruptsOnlyABusyTurnOnce) {
    const std::string reason = "Work stopped: the disk has 1 GB free (1%).";
    TurnOrigin::Request request;
    request.request = 9;
    struct Case {
        const char* name;
        std::function<void(Inner&)> shape;
        bool acts;
        // Whether the reason also appears in the summary: it does for a turn the owner's input
        // started, not for one from a platform request.
        bool detail;
    };
    const Case cases[] = {
        {"idle", [](Inner&) {}, false, false},
        {"cancelling", [](Inner& in) { in.busy = in.cancelling = true; }, false, false},
        {"ending", [](Inner& in) { in.busy = in.turn_ending = true; }, false, false},
        {"private lane",
         [](Inner& in) {
             // Busy like the cases that act, so the owner dispatch alone is what holds the stop
             // back.
             in.busy = true;
             in.owner_dispatch = OwnerDispatch{};
         },
         false, false},
        {"owner input",
         [](Inner& in) {
             in.busy = true;
             in.turn_no = 4;
             in.turn_origin = TurnOrigin{TurnOrigin::OwnerInput{}};
         },
         true, true},
        {"platform request",
         [&](Inner& in) {
             in.busy = true;
             in.turn_no = 4;
             in.turn_origin = TurnOrigin{request};
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make(c.name);
        // Starts from running so that the move to waiting is a real change and writes a state
        // line.
        session->set_state(State::running);
        session->inner.with([&](Inner& in) {
            c.shape(in);
            // A queued input and an open permission show the difference: the stop answers the
            // permission but keeps the queue.
            in.queue.push_back(queued_input("kept"));
            in.pending_permissions["p1"] = PendingPermission{};
        });
        // Taken after the setup, so the comparison below counts only the changes made by the stop.
        const auto revision = session->summary().revision;
        sinks.back()->clear();
        logs.clear();

        EXPECT_EQ(session->stop_for_disk(reason, 1234), c.acts);
        if (!c.acts) {
            EXPECT_TRUE(sinks.back()->lines().empty());
            // A stop that does not act must not answer the open permission either.
            EXPECT_EQ(session->inner.with([](const Inner& in) { return in.pending_permissions.size(); }), 1u);
            continue;
        }
        // The permission is answered first, then the stop is recorded, and the state changes last.
        EXPECT_THAT(kinds(sinks.size() - 1), ElementsAre("answer", "disk_stop", "state"));
        EXPECT_EQ(sinks.back()->lines()[1].payload.dump(),
                  R"({"free_bytes":1234,"reason":"Work stopped: the disk has 1 GB free (1%)."})");
        EXPECT_EQ(session->state(), State::waiting);
        EXPECT_EQ(session->summary().detail == reason, c.detail);
        // Showing the reason costs one more revision: an owner's turn moves it by 2, a platform
        // request by 1.
        EXPECT_EQ(session->summary().revision, revision + (c.detail ? 2 : 1));
        EXPECT_TRUE(session->inner.with([&](const Inner& in) {
            return in.cancelling && in.interrupt_reason == reason && in.interrupted_turn == 4u && in.queue.size() == 1;
        }));
        EXPECT_THAT(logs.take_messages(), ::testing::Contains("agents: " + std::string{c.name} + " " + reason +
                                                              "; cancelling its turn"));
        // The turn is now marked as cancelling, which is one of the cases above that refuse a
        // stop.
        EXPECT_FALSE(session->stop_for_disk(reason, 1234));
    }
}

TEST_F(SessionFailureTest, TheDiskStopCancelsTheEnginesTurn) {
    auto session = make();
    auto live = opened(*session, scripted(scenario));
    session->inner.with([](Inner& in) {
        in.busy = true;
        // The cancel has to name the engine's own session id, so a recognisable one is set to look
        // for in the transcript.
        in.acp_session_id = "engine-1";
    });
    ASSERT_TRUE(session->stop_for_disk("low disk", 1));
    // stop_for_disk returns before the adapter has necessarily read the cancel, so the transcript
    // is polled.
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& entry : scenario.transcript())
            if (entry.value("received", "") == "session/cancel") return entry["params"] == Json{{"sessionId", "engine-1"}};
        return false;
    }));
    run(session->teardown());
}

// The mark reserves the session for a later stop: it sets closing, draining, the stop fact and a
// note, but ends nothing yet.
TEST_F(SessionFailureTest, AResourceMarkHoldsOffLaterClosesAndIsTakenOnce) {
    auto session = make();
    EXPECT_TRUE(session->mark_resources("memory is low"));
    EXPECT_TRUE(session->inner.with([](const Inner& in) {
        return in.closing && in.draining && in.stop == StopFact{.reason = "resources", .value = std::nullopt} &&
               in.stop_note == "memory is low";
    }));
    // Once closing is set a second mark is refused.
    EXPECT_FALSE(session->mark_resources("again"));
    sink().clear();
    // An owner's close finds the session already closing and does nothing, so the state is still
    // starting.
    run(session->close_for({.kind = supervisor::StopKind::owner}));
    EXPECT_TRUE(sink().ops().empty());
    EXPECT_EQ(session->state(), State::starting);

    // A failed session is final and can no longer be marked.
    auto ended = make("s2");
    ended->fail("gone");
    EXPECT_FALSE(ended->mark_resources("memory is low"));
}

TEST_F(SessionFailureTest, ARestartTakesTheQueueInOrderOnce) {
    auto session = make();
    session->inner.with([](Inner& in) {
        for (const char* name : {"one", "two", "three"}) in.queue.push_back(queued_input(name));
    });
    sink().clear();
    // The first take hands over the inputs in arrival order and leaves the session draining; the
    // second finds none, so no input can be restarted twice.
    EXPECT_EQ(session->take_for_restart(), (std::vector<QueuedInput>{queued_input("one"), queued_input("two"), queued_input("three")}));
    EXPECT_TRUE(session->is_draining());
    EXPECT_TRUE(session->take_for_restart().empty());
    // The sink hears nothing, so no input is reported as cancelled when it is handed over.
    EXPECT_TRUE(sink().ops().empty());
}

// The pump fails a session whose adapter exits while nobody closes it.
TEST_F(SessionFailureTest, AnAdapterThatExitsFailsTheSessionThroughThePump) {
    // On the request for a new session the adapter writes a line to stderr and exits with code 3,
    // without answering.
    support::AdapterScenario dying{{{"sessionNew", {{{"steps", {{{"stderr", "out of memory"}}, {{"exit", 3}}}}}}}}};
    auto session = make();
    auto live = opened(*session, scripted(dying));
    const pid_t group = session->root_pid();
    session->inner.with([](Inner& in) { in.busy = true; });
    // The session is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, while captures would live only in the temporary lambda.
    auto asked = support::run_task(runtime, boxed([](Session& s) -> boost::asio::awaitable<bool> {
        auto slot = co_await s.conn.lock();
        auto answer = co_await (*slot)->new_session(s.cwd);
        co_return answer.has_value();
    }(*session)));
    // The request must not succeed, whether the task gives no result or returns false.
    EXPECT_FALSE(asked && *asked);

    // The pump notices the exit in its own time, separately from the failed request, so the state
    // is polled.
    ASSERT_TRUE(support::wait_until([&] { return session->state() == State::failed; }));
    const auto detail = *session->summary().detail;
    EXPECT_TRUE(detail.starts_with("adapter exited: ")) << detail;
    EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.busy; }));
    EXPECT_TRUE(group_gone(group));
    // Polled as well, since the connection may be dropped a little after the state has turned to
    // failed.
    EXPECT_TRUE(support::wait_until([&] { return !has_connection(*session); }));
}

}  // namespace
}  // namespace corvane::agents::session::testing
