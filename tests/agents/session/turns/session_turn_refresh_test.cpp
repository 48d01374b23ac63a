// The permission refresh of a platform agent's turn, the context-refresh
// hand-off operations and the automatic stop claim.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/queue/context_refresh/context_refresh.h"
#include "session_turn_control_fixture.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// The two kinds of anchor matter for the refresh: a platform agent's session asks again about an
// open request, a persona's does not.
const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const SessionAnchor persona_anchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "helper"}};

Json option(std::string_view id, std::string_view kind) { return Json{{"optionId", id}, {"name", id}, {"kind", kind}}; }

// With approve_requests set, the turn's permission requests wait for a person; without it nobody
// is there to answer and the session decides them itself.
TurnAck ack(std::uint64_t request, std::uint64_t turn, bool approve) {
    return TurnAck{.prompt = std::nullopt, .request = request, .turn = turn, .approve_requests = approve};
}

class PermissionRefresh : public TurnControlTest {};

TEST_F(PermissionRefresh, AnAutonomousTurnGetsTheEnginesAllowOnceOption) {
    // The reject option is offered first, so an answer of "yes" shows that the option was chosen
    // by its kind and not by its place.
    const Json steps = Json::array({
        {{"permission",
          {{"toolCall", {{"toolCallId", "t"}, {"title", "edit"}}},
           {"options", {option("no", "reject_once"), option("yes", "allow_once")}}}}},
    });
    start(prompt_steps(steps), [](SessionSetup& setup) { setup.anchor = agent_anchor; });
    // The dispatch's acknowledgement leaves requests to nobody; so does the refresh's.
    sink->script([](RecordingSink::Script& script) { script.turn_ack = {ack(7, 3, false), ack(7, 3, false)}; });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), request(7)));
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));

    std::vector<Json> answers;
    // Transcript lines without the key give an empty string instead of throwing, so the other
    // messages are passed over.
    for (const auto& line : adapter->transcript())
        if (line.value("answered", "") == "session/request_permission") answers.push_back(line.at("result").at("outcome"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].dump(), R"({"outcome":"selected","optionId":"yes"})");
    const auto answered = payloads("answer");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("option_id"), "yes");
    // The journal marks the answer as automatic, which keeps it apart from one a person gave.
    EXPECT_EQ(answered[0].at("auto"), "autonomous_turn");
    // Re-acknowledged for the turn being refreshed.
    EXPECT_EQ(sink->turn_ack_turns(), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 3}));
}

// A platform request turn with one open permission request, set by hand.
class OpenRequest : public ::testing::Test {
protected:
    // Builds the session without an engine behind it. Each call replaces session, sink and turn,
    // so a test can start over between its cases.
    void make(SessionAnchor anchor = agent_anchor) {
        SessionSetup setup;
        setup.anchor = anchor;
        setup.clock = clock;
        setup.runtime = &runtime;
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
        session->inner.with([&](Inner& in) {
            in.state = State::waiting;
            in.busy = true;
            in.turn_origin = request(7);
            // The session's own turn number is 1 while the acknowledged turn is 3, so a mix-up of
            // the two would show.
            in.turn_no = 1;
            in.turn_ack = ack(7, 3, false);
            // permission_turn works from the session's state, so the origin and the
            // acknowledgement have to be in place before this entry is made.
            in.pending_permissions["p"] = PendingPermission{.params = Json::object(),
                                                            .responder = std::nullopt,
                                                            .turn = permission_turn(in),
                                                            .options = {{"no", PermissionOption::Kind::reject_once},
                                                                        {"yes", PermissionOption::Kind::allow_once}},
                                                            .refreshed_at = std::nullopt,
                                                            .refreshed = false};
        });
        // Kept from the moment the request was opened; a refresh hands it back, so the session can
        // tell whether that turn is still the active one.
        turn = *session->inner.with([](const Inner& in) { return in.pending_permissions.at("p").turn; });
        // Drops what the setup recorded, so that the tests see only the calls and lines they cause
        // themselves.
        sink->clear();
    }
    bool open() const { return session->inner.with([](const Inner& in) { return in.pending_permissions.contains("p"); }); }
    // Gives the first answer line, or nothing when the request was not decided.
    std::optional<std::string> journalled() const {
        for (const auto& line : sink->lines())
            if (line.kind == "answer") return line.payload.dump();
        return std::nullopt;
    }

    // Declared first and so destroyed last: the session holds a pointer to it and must be gone
    // before it.
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session;
    std::shared_ptr<RecordingSink> sink;
    PermissionTurn turn;
};

TEST_F(OpenRequest, TheRefreshAnswerDecidesTheRequest) {
    using Answer = std::expected<TurnAck, TurnAckFailure>;
    // The doubled braces are fmt's way to write single ones; only the inner pair takes the reason.
    const auto refused = [](const char* reason) {
        return fmt::format(R"({{"request_id":"p","outcome":"refused","reason":"{}","auto":"autonomous_turn"}})", reason);
    };
    struct Case {
        const char* name;
        std::function<void(Inner&)> set;
        Answer answer;
        std::optional<std::string> line;  // none: the request stays open
    };
    // An acknowledgement decides the request only if it names the same turn, 3, and leaves
    // requests to nobody: then the allow-once option is taken, or the request is refused if there
    // is none. A refusal from the platform decides it too, but a mere failure to reach it does
    // not, so the request stays open for a later try. A turn being cancelled refuses even a good
    // acknowledgement.
    const Case cases[] = {
        {"runs on its own", nullptr, ack(7, 3, false),
         R"({"request_id":"p","option_id":"yes","auto":"autonomous_turn"})"},
        {"only reject options",
         [](Inner& in) { in.pending_permissions.at("p").options = {{"no", PermissionOption::Kind::reject_once}}; },
         ack(7, 3, false), refused("the engine did not offer Allow once for this autonomous turn")},
        {"a person must decide", nullptr, ack(7, 3, true), std::nullopt},
        {"the session asks", [](Inner& in) { in.applied_permission = permission_preference::AppliedPermission{}; },
         ack(7, 3, false), std::nullopt},
        {"another turn", nullptr, ack(7, 4, false), refused("Corvane no longer recognizes this admitted turn")},
        {"refused", nullptr, std::unexpected(TurnAckFailure::refusal("the request was withdrawn")),
         refused("the request was withdrawn")},
        {"unreachable", nullptr, std::unexpected(TurnAckFailure{.message = "could not reach Corvane"}), std::nullopt},
        {"cancelled meanwhile", [](Inner& in) { in.cancelling = true; }, ack(7, 3, false),
         refused("the admitted turn is no longer active")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A decided request is gone afterwards, so each case needs a new one.
        make();
        if (c.set) session->inner.with([&](Inner& in) { c.set(in); });
        session->complete_permission_refresh("p", turn, c.answer);
        EXPECT_EQ(journalled(), c.line);
        // The two go together: a journalled answer means that the request is closed, and no line
        // means that it still waits.
        EXPECT_EQ(open(), !c.line);
        if (!c.line) {
            // The mark has to be down again, or a request left open could not be refreshed a
            // second time.
            EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.pending_permissions.at("p").refreshed; }));
        }
    }

    // A fresh acknowledgement that keeps the request open replaces the turn's.
    make();
    session->complete_permission_refresh("p", turn, ack(7, 3, true));
    // Only approve_requests differs from the acknowledgement set up before, so this shows that the
    // new one was stored.
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.turn_ack; }), ack(7, 3, true));
    // The person answered first: the refresh finds nothing to do.
    make();
    // Answered and gone (this request has no engine to hear it).
    static_cast<void>(session->answer_permission("p", "no"));
    ASSERT_FALSE(open());
    sink->clear();
    // A late refresh must neither journal a second answer nor fail on a request that no longer
    // exists.
    session->complete_permission_refresh("p", turn, ack(7, 3, false));
    EXPECT_EQ(journalled(), std::nullopt);
}

TEST_F(OpenRequest, RefreshesStartOnlyForAgentsAndAtMostOnceAMinute) {
    // Counts the acknowledgements asked of the sink, which shows that a refresh really went out.
    const auto asked = [&] { return sink->turn_ack_turns().size(); };
    // Every refresh here ends without an answer, keeping the request open.
    const auto unanswered = [&] {
        // Sets a single failure, so it has to be called again for each refresh that is expected to
        // run.
        sink->script([](RecordingSink::Script& script) {
            script.turn_ack = {std::unexpected(TurnAckFailure{.message = "could not reach Corvane"})};
        });
    };
    // The mark is up while a refresh is under way and comes down when it ends without an answer.
    const auto refreshing = [&] {
        return session->inner.with([](const Inner& in) { return in.pending_permissions.at("p").refreshed; });
    };
    const auto settled = [&] { return support::wait_until([&] { return !refreshing(); }); };

    make(persona_anchor);
    // The third argument stands for a restart, the fourth for asking now without regard to the
    // spacing. Even with both set, a persona's session starts nothing.
    Session::begin_permission_refresh(session, "p", true, true);
    EXPECT_FALSE(refreshing());

    make();
    session->inner.with([](Inner& in) { in.turn_ack->approve_requests = true; });
    Session::begin_permission_refresh(session, "p", false, true);
    EXPECT_FALSE(refreshing()) << "the person decides; only a restart asks again";
    unanswered();
    // The person still decides here, but after a restart the platform is asked once more, since
    // the acknowledgement may have changed meanwhile.
    Session::begin_permission_refresh(session, "p", true, false);
    ASSERT_TRUE(support::wait_until([&] { return asked() == 1; }));
    // The ask is recorded before the refresh has ended, so both are awaited; otherwise the next
    // check could see this refresh and take it for a new one.
    ASSERT_TRUE(settled());

    unanswered();
    // The clock has not moved since the first refresh, so this one is turned down and the scripted
    // failure is left for the next.
    Session::begin_permission_refresh(session, "p", true, false);
    EXPECT_FALSE(refreshing()) << "within 60 s";
    // Exactly 60 s is enough; the spacing does not have to be exceeded.
    clock->advance(60s);
    Session::begin_permission_refresh(session, "p", true, false);
    ASSERT_TRUE(support::wait_until([&] { return asked() == 2; }));
    ASSERT_TRUE(settled());
    unanswered();
    // The clock stands where the second refresh left it, so only the last argument can let this
    // one through.
    Session::begin_permission_refresh(session, "p", true, true);
    ASSERT_TRUE(support::wait_until([&] { return asked() == 3; })) << "now skips the spacing";
    ASSERT_TRUE(settled());
}

// ---- the context-refresh hand-off

class Handoff : public OpenRequest {
protected:
    // Undoes the running turn and the open request that make sets up, which leaves a waiting
    // session with nothing to do.
    void idle() {
        make();
        session->inner.with([](Inner& in) {
            in.busy = false;
            in.turn_origin = TurnOrigin{};
            in.pending_permissions.clear();
        });
    }
    bool held() const { return session->inner.with([](const Inner& in) { return in.queue_hold; }); }
};

TEST_F(Handoff, AHoldIsTakenOnceTheSessionIsQuiet) {
    idle();
    session->request_refresh();
    EXPECT_TRUE(held());
    sink->script([](RecordingSink::Script& script) { script.has_pending_reply = true; });
    // Holding the queue and being ready are two steps: the hold is already in place, but the
    // hand-off has to wait until the last reply is out.
    EXPECT_FALSE(session->refresh_ready()) << "a reply still waits in the outbox";
    sink->script([](RecordingSink::Script& script) { script.has_pending_reply = false; });
    EXPECT_TRUE(session->refresh_ready());

    make();  // busy with a request turn
    session->request_refresh();
    EXPECT_FALSE(held());
    // On a busy session the wish is remembered instead of being carried out, so the running turn
    // is not disturbed.
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.hold_requested; }));

    idle();
    TurnOrigin::Request recovered;
    recovered.request = 4;
    recovered.recovery = RecoveryIdentity{.action = 1, .token = "t", .stamp = "s"};
    // The queued input carries a recovery identity. A hold would keep it from running, so the
    // request for one is not granted.
    session->inner.with([&](Inner& in) { in.queue.push_back({text("r"), TurnOrigin{recovered}}); });
    session->request_refresh();
    EXPECT_FALSE(held()) << "a recovery continuation must still run";
}

TEST_F(Handoff, RetiringTakesTheQueueInOrderAndActivationLoadsItOnce) {
    idle();
    session->inner.with([](Inner& in) {
        for (const char* id : {"a", "b", "c"}) in.queue.push_back({text(id), owner_input(id)});
    });
    EXPECT_EQ(session->queued_refresh().size(), 3u);
    // Retiring hands the queue to the caller and empties it here; the session is left draining, so
    // it takes no new work while the successor carries on.
    const auto retired = session->retire_refresh();
    ASSERT_EQ(retired.size(), 3u);
    EXPECT_EQ(retired[2].origin, owner_input("c"));
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue.empty());
        EXPECT_TRUE(in.draining);
    });

    // The successor: held, given its context, activated with the durable queue's inputs.
    idle();
    session->hold_refresh_activation();
    EXPECT_TRUE(held());
    session->supply_refresh_context("the hand-off");
    context_refresh::RefreshState refresh;
    int selections = 0;
    // Stands in for reading the durable queue; the counter shows how often the activation asks for
    // its inputs.
    const auto select = [&](const refresh_store::Store&) {
        ++selections;
        return std::vector<QueuedInput>{{text("x"), owner_input("x")}};
    };
    session->inner.with([](Inner& in) { in.queue_hold = true; });
    Session::activate_refresh(session, refresh, select);
    // The second activation has to do nothing, or the input "x" would be loaded and run twice.
    Session::activate_refresh(session, refresh, select);
    EXPECT_EQ(selections, 1);
    // Once activated, the successor ignores both calls: its context stays "the hand-off" and its
    // queue is not held again.
    session->supply_refresh_context("late");
    session->hold_refresh_activation();
    sink->clear();
    // False is not an error: the session is past staging, so it records nothing and the caller has
    // to take another way.
    EXPECT_EQ(session->stage_refresh_input(text("late"), owner_input("late")), false);
    EXPECT_THAT(sink->ops(), Not(Contains("accept_input")));
    session->inner.with([](const Inner& in) {
        EXPECT_EQ(in.pending_prefix, "the hand-off");
        EXPECT_FALSE(in.queue_hold);
        EXPECT_TRUE(in.refresh_activated);
    });
}

TEST_F(Handoff, AStagedInputIsRecordedOrRefusedByTheDurableQueue) {
    idle();
    EXPECT_EQ(session->stage_refresh_input(text("a"), owner_input("a")), true);
    sink->script([](RecordingSink::Script& script) {
        script.accept_input = {std::unexpected(std::string{"The input queue could not be saved."})};
    });
    EXPECT_EQ(session->stage_refresh_input(text("b"), owner_input("b")),
              std::unexpected(std::string{"The input queue could not be saved."}));
    // The queue in memory is empty although "a" was accepted. A staged input is kept by the
    // durable queue alone, and the activation loads it from there.
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.queue.empty(); }));
}

// ---- the automatic stop claim

TEST_F(Handoff, AStopIsClaimedOnlyOnAnIdleSession) {
    using supervisor::StopReason;
    // The value is in minutes: the checks below are made at 29 min 59 s and at 30 min.
    const StopReason idle_30{.kind = supervisor::StopKind::idle, .value = 30};
    idle();
    const auto now = clock->monotonic_now();
    // The first call only notes when the session was seen idle, so it can never claim a stop
    // itself.
    EXPECT_EQ(session->claim_automatic_stop(idle_30, now), std::nullopt) << "first seen idle now";
    EXPECT_EQ(session->claim_automatic_stop(idle_30, now + 30min - 1s), std::nullopt);
    // The limit is inclusive, and a granted claim sets the session draining at once, so no input
    // can slip in before the stop.
    EXPECT_EQ(session->claim_automatic_stop(idle_30, now + 30min), idle_30);
    EXPECT_TRUE(session->is_draining());

    struct Case {
        const char* name;
        std::function<void(Inner&)> set;
        StopReason asked;
        std::optional<StopReason> claimed;
    };
    const StopReason context{.kind = supervisor::StopKind::context};
    // With a size of 200000, 160000 used is exactly 80 % and is claimed; 159999 is 79.9995 % and
    // is not, so the share must not be rounded up first.
    const auto usage = [](std::uint64_t used) { return [used](Inner& in) { in.usage = Json{{"used", used}, {"size", 200000}}; }; };
    // A context stop is asked for without a value and claimed with the percentage reached. At
    // 190000, or 95 %, it is still turned down if the refresh manages the context. The last three
    // cases show that work which is queued, open or running keeps even a sleeping stop away.
    const Case cases[] = {
        {"sleeping", nullptr, {.kind = supervisor::StopKind::sleeping}, StopReason{.kind = supervisor::StopKind::sleeping}},
        {"context at 80 %", usage(160000), context, StopReason{.kind = supervisor::StopKind::context, .value = 80}},
        {"context below 80 %", usage(159999), context, std::nullopt},
        {"context the refresh manages", [&](Inner& in) { usage(190000)(in); in.refresh_managed = true; }, context, std::nullopt},
        {"no usage", nullptr, context, std::nullopt},
        {"queued input", [](Inner& in) { in.queue.push_back({text("q"), owner_input("q")}); }, {.kind = supervisor::StopKind::sleeping}, std::nullopt},
        {"open permission", [](Inner& in) { in.pending_permissions["x"] = PendingPermission{}; }, {.kind = supervisor::StopKind::sleeping}, std::nullopt},
        {"running", [](Inner& in) { in.state = State::running; in.busy = true; }, {.kind = supervisor::StopKind::sleeping}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        idle();
        if (c.set) session->inner.with([&](Inner& in) { c.set(in); });
        EXPECT_EQ(session->claim_automatic_stop(c.asked, now), c.claimed);
        // A claim that is turned down must leave the session as it was; were it draining, it would
        // refuse input without ever being stopped.
        EXPECT_EQ(session->is_draining(), c.claimed.has_value());
    }
    idle();
    // A reply still in the outbox counts as unfinished work, though the session itself looks idle.
    sink->script([](RecordingSink::Script& script) { script.has_pending_reply = true; });
    EXPECT_EQ(session->claim_automatic_stop({.kind = supervisor::StopKind::sleeping}, now), std::nullopt);
}

TEST_F(Handoff, StoppedWorkIsRecordedOnceAfterTheEnd) {
    idle();
    const marked::Stopped two{.count = 2, .kinds = {{marked::ProcessKind::node, 2}}};
    EXPECT_FALSE(session->note_stopped_work(two)) << "still live";
    session->inner.with([](Inner& in) { in.state = State::exited; });
    // An empty count is turned down without using up the one recording, so the real count below is
    // still accepted.
    EXPECT_FALSE(session->note_stopped_work(marked::Stopped{.count = 0, .kinds = {}}));
    EXPECT_TRUE(session->note_stopped_work(two));
    // Only the first count is kept; a later and even larger one changes nothing.
    EXPECT_FALSE(session->note_stopped_work(marked::Stopped{.count = 5, .kinds = {}}));
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.stopped_work; }), two);
}

}  // namespace
}  // namespace corvane::agents::session::testing
