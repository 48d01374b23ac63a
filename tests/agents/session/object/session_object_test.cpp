#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/object/object.h"
#include "agents/engines/workload/policy.h"
#include "rt/clock.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::session {
namespace {

using Json = nlohmann::ordered_json;
using support::RecordingSink;
using ::testing::ElementsAre;

// Everything the sink was told, without the plain questions the summary
// asks on the way.
std::vector<std::string> outward(const RecordingSink& sink) {
    // These must match the names the sink records: a question missing here would turn up in the
    // exact order checks below.
    static const std::set<std::string> questions{"recovery_version", "host_handoff", "personal_lane",
                                                 "launch_reason", "has_pending_reply"};
    std::vector<std::string> out;
    for (auto& op : sink.ops())
        if (!questions.contains(op)) out.push_back(op);
    return out;
}

std::string line_text(const journal::JournalLine& line) {
    return journal::to_json(line).dump();
}

// Has no request origin, so queue_names finds it by the text stored here.
QueuedInput input(std::string name) {
    return {.content = Json::array({Json{{"type", "text"}, {"text", name}}}), .origin = {}};
}

// The content is empty, so such an input can be told apart by its request id alone. Without a
// token no recovery identity is set, and the input adds nothing to the known tokens.
QueuedInput request(std::uint64_t id, std::optional<std::string> token = std::nullopt) {
    TurnOrigin::Request origin;
    origin.request = id;
    if (token) origin.recovery = RecoveryIdentity{.action = 1, .token = *token, .stamp = "s"};
    return {.content = Json::array(), .origin = {origin}};
}

// Requests show as `r` and their id, other inputs as their text. The origin is tested first
// because at(0) would throw on a request's empty content.
std::vector<std::string> queue_names(const Session& session) {
    return session.inner.with([](const Inner& in) {
        std::vector<std::string> out;
        for (const auto& queued : in.queue) {
            if (const auto* origin = queued.origin.request())
                out.push_back("r" + std::to_string(origin->request));
            else
                out.push_back(queued.content.at(0).at("text").get<std::string>());
        }
        return out;
    });
}

class SessionObjectTest : public ::testing::Test {
protected:
    // The clock goes into the setup, because making the session already stamps a line. The fixture
    // keeps its own pointer to it, so that tests can move the time afterwards.
    SessionObjectTest() {
        SessionSetup setup;
        setup.sid = "s1";
        setup.cwd = "/work/a";
        setup.clock = clock_;
        auto made = support::make_session(std::move(setup));
        session_ = made.session;
        sink_ = made.sink;
    }

    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session_;
    std::shared_ptr<RecordingSink> sink_;
};

TEST_F(SessionObjectTest, FirstLineIsTheStartingStateLine) {
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(line_text(lines[0]),
              R"({"seq":1,"at":1700000000,"kind":"state","payload":{"state":"starting","detail":null}})");
    const auto summary = session_->summary();
    // The two counters are separate: the first line takes seq to 1 but leaves the revision at 0,
    // which moves with changes to the session and not with journal lines.
    EXPECT_EQ(summary.seq, 1u);
    EXPECT_EQ(summary.revision, 0u);
    EXPECT_EQ(summary.started, 1'700'000'000u);
    EXPECT_EQ(summary.state, State::starting);

    // A clock before 1970 stamps 0.
    clock_->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(-5)});
    session_->journal("config", Json::object());
    EXPECT_EQ(sink_->lines().back().at, 0u);
    EXPECT_EQ(sink_->lines().back().seq, 2u);
}

TEST_F(SessionObjectTest, EnteringAFinalStateJournalsPublishesThenEndsWorkOnce) {
    // Takes the revision to 1. The direct writes below do not count, so the final state is
    // revision 2.
    session_->set_state(State::running);
    session_->inner.with([](Inner& in) {
        in.corvane_tools_ready = true;
        in.stop = StopFact{.reason = "app_update", .value = std::nullopt};
    });
    // Drops the lines from the creation and from `running`, so index 0 below is the final state's
    // line.
    sink_->clear();

    session_->set_state(State::exited, "closed");
    // The line is journalled before the change is published, and the work ends last, so whoever
    // hears of the end can already find the state in the journal.
    EXPECT_THAT(outward(*sink_), ElementsAre("update", "changed", "work_ended"));
    const auto line = sink_->lines().at(0);
    EXPECT_EQ(line.payload.dump(), R"({"state":"exited","detail":"closed"})");
    const auto change = sink_->changes().at(0);
    EXPECT_EQ(change.state, State::exited);
    // The published summary may be ahead of the state's own line, but not behind it.
    EXPECT_GE(change.seq, line.seq);
    // Readiness was set to true above, so entering the final state has cleared it.
    EXPECT_FALSE(change.corvane_tools_ready);
    EXPECT_EQ(change.revision, 2u);
    // The reason comes from the stop recorded beforehand, not from the detail `closed`.
    EXPECT_THAT(sink_->work_ends(), ElementsAre(std::optional<std::string>{"app_update"}));

    // A final state ignores every later change, with or without a detail.
    sink_->clear();
    session_->set_state(State::running);
    session_->set_state(State::failed, "late");
    // The session is not busy, so without the guard for final states this would move it to
    // waiting.
    session_->recompute_state();
    EXPECT_TRUE(sink_->ops().empty());
    EXPECT_EQ(session_->state(), State::exited);
    EXPECT_EQ(session_->summary().detail, "closed");
}

TEST_F(SessionObjectTest, ASameStateChangesOnlyWithADetail) {
    session_->set_state(State::waiting, "first");
    const auto before = session_->summary().revision;
    sink_->clear();

    // Neither the state nor the detail is new, so there is no line, no change and no new revision.
    session_->set_state(State::waiting);
    EXPECT_TRUE(sink_->ops().empty());
    EXPECT_EQ(session_->summary().revision, before);

    session_->set_state(State::waiting, "paused");
    EXPECT_THAT(outward(*sink_), ElementsAre("update", "changed"));
    EXPECT_EQ(sink_->lines().at(0).payload.dump(), R"({"state":"waiting","detail":"paused"})");
    EXPECT_EQ(session_->summary().revision, before + 1);

    // No detail keeps the stored one.
    session_->set_state(State::running);
    EXPECT_EQ(session_->summary().detail, "paused");
    // The line carries what this call was given, hence null, while the summary goes on showing the
    // stored `paused`.
    EXPECT_EQ(sink_->lines().back().payload.dump(), R"({"state":"running","detail":null})");
    EXPECT_TRUE(sink_->work_ends().empty());
}

TEST_F(SessionObjectTest, RecomputeDerivesRunningOnlyForAnUnheldTurn) {
    struct Case {
        const char* name;
        State from;
        bool busy, permission, cancelling, queued;
        State expect;
        bool idle;
    };
    // Running needs a busy session with no open permission and no cancel under way; every other
    // row ends in waiting. The idle clock survives in one row alone: already waiting, with no
    // turn, no queue and no permission.
    const Case cases[] = {
        {"starting, idle", State::starting, false, false, false, false, State::waiting, false},
        {"starting, busy", State::starting, true, false, false, false, State::running, false},
        {"running, permission", State::running, true, true, false, false, State::waiting, false},
        {"running, cancel", State::running, true, false, true, false, State::waiting, false},
        {"running, turn over", State::running, false, false, false, false, State::waiting, false},
        {"waiting, busy", State::waiting, true, false, false, false, State::running, false},
        {"waiting, busy and cancelling", State::waiting, true, false, true, false, State::waiting, false},
        {"waiting, idle", State::waiting, false, false, false, false, State::waiting, true},
        {"waiting, queued", State::waiting, false, false, false, true, State::waiting, false},
        {"waiting, permission", State::waiting, false, true, false, false, State::waiting, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one session, so each sets every field it depends on; otherwise a
        // permission or queued input would leak into the next row.
        session_->inner.with([&](Inner& in) {
            in.state = c.from;
            in.busy = c.busy;
            in.cancelling = c.cancelling;
            in.pending_permissions.clear();
            if (c.permission) in.pending_permissions.emplace("p1", PendingPermission{});
            in.queue.clear();
            if (c.queued) in.queue.push_back(input("q"));
            // Each row begins with a running idle clock, so a false in the last column means that
            // the call cleared it.
            in.idle_since = clock_->monotonic_now() - std::chrono::seconds(1);
        });
        session_->recompute_state();
        EXPECT_EQ(session_->state(), c.expect);
        const auto idle = session_->inner.with([](const Inner& in) { return in.idle_since; });
        // A kept idle clock is the old one, not a new reading.
        EXPECT_EQ(idle.has_value(), c.idle);
    }

    // A fresh idle period starts on the call that finds the session waiting.
    session_->inner.with([](Inner& in) {
        in.state = State::running;
        in.busy = false;
        in.queue.clear();
        in.pending_permissions.clear();
        in.cancelling = false;
    });
    // This call moves running to waiting and leaves the idle clock empty. The next one, 3 s later,
    // finds the session waiting and starts the clock at that later time.
    session_->recompute_state();
    EXPECT_FALSE(session_->inner.with([](const Inner& in) { return in.idle_since; }));
    clock_->advance(std::chrono::seconds(3));
    session_->recompute_state();
    EXPECT_EQ(session_->inner.with([](const Inner& in) { return in.idle_since; }), clock_->monotonic_now());
}

TEST_F(SessionObjectTest, ConcurrentJournalsGetUniqueNumbersAndRacingEndsReportOnce) {
    constexpr int threads = 8;
    constexpr int lines_each = 50;
    // Holds the threads back until all of them exist, so that their work really overlaps.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value, because the loop changes it while the threads run.
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < lines_each; ++n) session_->journal("update", Json(n));
            // Even threads ask for exited and odd ones for failed. Whichever comes first wins, and
            // the other seven calls change nothing. Threads still in their loop go on journalling
            // after the session has ended, and those lines count too.
            session_->set_state(t % 2 == 0 ? State::exited : State::failed, "ended by " + std::to_string(t));
        });
    }
    go.store(true);
    for (auto& worker : workers) worker.join();

    std::set<std::uint64_t> seqs;
    for (const auto& line : sink_->lines()) seqs.insert(line.seq);
    // The first line, every journalled one and exactly one final state line.
    const std::size_t expected = 1 + threads * lines_each + 1;
    // 8 threads with 50 lines each give 400; the starting line and one final state line make 402.
    EXPECT_EQ(sink_->lines().size(), expected);
    EXPECT_EQ(seqs.size(), expected);
    // Numbering starts at 1, so 402 distinct numbers with 402 as the highest leave no gap.
    EXPECT_EQ(*seqs.rbegin(), expected);
    // No stop was recorded, so the work ends without a reason.
    EXPECT_THAT(sink_->work_ends(), ElementsAre(std::nullopt));
    // Journal lines alone publish no change, so the 400 of them add nothing here; the single entry
    // is the winning final state.
    EXPECT_EQ(sink_->changes().size(), 1u);
}

TEST_F(SessionObjectTest, FactsKeepTheIdleClockAndReadUsage) {
    session_->inner.with([](Inner& in) {
        in.state = State::waiting;
        // A negative count reads as no value instead of wrapping into a huge unsigned number, and
        // it does not spoil the size beside it.
        in.usage = Json{{"used", -3}, {"size", 200000}};
    });
    const auto first = session_->facts();
    // The state was written directly and recompute_state() has not run since, yet facts() gives an
    // idle start.
    ASSERT_TRUE(first.idle_since);
    EXPECT_EQ(first.context_used, std::nullopt);
    EXPECT_EQ(first.context_size, 200000u);
    EXPECT_EQ(first.ownership_epoch, 0u);
    EXPECT_EQ(first.agent, std::nullopt);
    EXPECT_EQ(first.sid, "s1");

    clock_->advance(std::chrono::seconds(30));
    // Still the earlier time after 30 s: the value says when the idle period began, not when it
    // was asked for.
    EXPECT_EQ(session_->facts().idle_since, first.idle_since);

    session_->inner.with([](Inner& in) {
        in.queue.push_back(input("q"));
        // The text "12" is not a number, so it counts as missing and is not converted.
        in.usage = Json{{"used", "12"}};
    });
    const auto queued = session_->facts();
    // One queued input is enough to end the idle period, although the state is still waiting.
    EXPECT_FALSE(queued.idle_since);
    EXPECT_EQ(queued.queued, 1u);
    EXPECT_EQ(queued.context_used, std::nullopt);
}

TEST_F(SessionObjectTest, AccessorsSayWhatIsMissing) {
    // These two accessors return the reason as an error, while root_pid() has no error to give and
    // uses 0 for no process.
    EXPECT_EQ(session_->acp_sid().error(), "session has no agent session yet");
    EXPECT_EQ(session_->cx().error(), "session is not running");
    EXPECT_EQ(session_->root_pid(), 0);
    session_->inner.with([](Inner& in) { in.acp_session_id = "engine-1"; });
    EXPECT_EQ(session_->acp_sid().value(), "engine-1");

    // Request 17 is the turn being served, while request 3 and `q` wait behind it. The facts keep
    // these apart: 17 is the turn's request and the queued count is 2, not 3.
    session_->inner.with([](Inner& in) {
        in.busy = true;
        in.turn_origin = request(17).origin;
        in.queue.push_back(request(3));
        in.queue.push_back(input("q"));
        in.dispatch_flag = true;
    });
    const auto held = session_->inventory_facts();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->turn_request, 17u);
    EXPECT_EQ(held->queued.size(), 2u);
    EXPECT_TRUE(held->dispatching);
    EXPECT_EQ(session_->summary().turn_request, 17u);
    EXPECT_TRUE(session_->busy());

    // After a final state there is no inventory at all, and busy() is false although the turn set
    // up above was not finished by the test.
    session_->set_state(State::failed, "gone");
    EXPECT_FALSE(session_->inventory_facts());
    EXPECT_FALSE(session_->busy());
}

TEST_F(SessionObjectTest, RecoveredInputsGoInFrontAndHandedOffOnesBehindInListOrder) {
    session_->inner.with([](Inner& in) { in.queue.push_back(input("q1")); });
    // The batch keeps its own order in front of `q1`. Pushing the inputs to the front one by one
    // would give r2, r1, q1.
    session_->adopt_recovered({request(1, "t1"), request(2, "t2")});
    EXPECT_THAT(queue_names(*session_), ElementsAre("r1", "r2", "q1"));
    // `a2` has no request and request 6 no token. Both are queued like the rest, but `t5` is the
    // one token added.
    session_->accept_handoff({request(5, "t5"), input("a2"), request(6)});
    EXPECT_THAT(queue_names(*session_), ElementsAre("r1", "r2", "q1", "r5", "a2", "r6"));
    // A token already known stays; the input is queued all the same.
    session_->accept_handoff({request(7, "t1")});
    EXPECT_EQ(queue_names(*session_).back(), "r7");
    const auto tokens = session_->inner.with([](const Inner& in) { return in.recovery_tokens; });
    EXPECT_THAT(tokens, ElementsAre("t1", "t2", "t5"));
    // Filling the queue does not set the session going: the state stays as it was, and no change
    // is published.
    EXPECT_EQ(session_->state(), State::starting);
    EXPECT_TRUE(sink_->changes().empty());
}

// Restart recovery hands an adopting session every queued input of the
// custody it joins, its own among them: each input stays held once.
TEST_F(SessionObjectTest, AdoptionSkipsInputsTheSessionAlreadyHolds) {
    session_->inner.with([](Inner& in) {
        in.queue.push_back(request(4));
        in.busy = true;
        in.turn_origin = request(3).origin;
    });
    // Request 4 is in the queue and request 3 is the turn being served, so both are skipped and
    // request 1 alone goes in front.
    session_->adopt_recovered({request(1), request(3), request(4)});
    EXPECT_THAT(queue_names(*session_), ElementsAre("r1", "r4"));
    // The input being sent is held as well; the turn that ended is not.
    session_->inner.with([](Inner& in) {
        in.turn_origin.reset();
        in.dispatching = request(6).origin;
    });
    // Request 6 is now held as the input being sent. Request 3 is held nowhere since its turn was
    // reset, so this time it is taken and goes to the front.
    session_->adopt_recovered({request(6), request(3)});
    EXPECT_THAT(queue_names(*session_), ElementsAre("r3", "r1", "r4"));
}

TEST_F(SessionObjectTest, ContinuationAndHelperNotesAreJournalled) {
    auto& logs = support::LogCapture::install();
    // Cleared so that the exact list at the end sees this test's messages alone.
    logs.clear();
    session_->continued("s0", "fresh", std::nullopt);
    session_->continued("s0", "loaded", std::nullopt);
    // The second call replaces the first in the summary, while the journal keeps a line for each.
    EXPECT_EQ(session_->summary().continued_from, (ContinuedFrom{.sid = "s0", .memory = "loaded"}));

    workload::Unavailable old;
    old.reason = workload::Unavailable::Reason::old;
    old.component = workload::Unavailable::Component::cli;
    old.adapter = "0.9";
    old.cli = "1.0";
    model_selection::Selection mapped;
    mapped.source = "mapping";
    mapped.model_type = "opus";
    mapped.mapping_version = 3;
    session_->say_helper_unavailable(old, mapped);
    workload::Unavailable unknown;  // the adapter's, version unknown
    // The empty selection has no model type or mapping version to report.
    session_->say_helper_unavailable(unknown, {});

    const auto lines = sink_->lines();
    // The starting line, two continuations and two helper notes.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(line_text(lines[1]),
              R"({"seq":2,"at":1700000000,"kind":"continued","payload":{"from":"s0","memory":"fresh","detail":null}})");
    EXPECT_EQ(lines[3].payload.dump(),
              R"({"reason":"old","component":"cli","adapter":"0.9","cli":"1.0",)"
              R"("model_type":"opus","mapping_version":3})");
    // Unknown versions are left out of the payload, whereas a missing model type and mapping
    // version are written as null.
    EXPECT_EQ(lines[4].payload.dump(),
              R"({"reason":"unknown","component":"adapter","model_type":null,"mapping_version":null})");
    // The component picks the version named: the first message gives the tool's 1.0, not the
    // adapter's 0.9.
    EXPECT_THAT(logs.take_messages(),
                ElementsAre("agents: s1 keeps the baseline model on claude-agent: Model type helper unavailable, "
                            "command-line tool 1.0 is old",
                            "agents: s1 keeps the baseline model on claude-agent: Model type helper unavailable, "
                            "the adapter version is unknown"));
}

TEST_F(SessionObjectTest, ScopedToolsPublishOnlyRealChanges) {
    const CorvaneToolsState brokered{CorvaneToolsState::Brokered{
        .workspace = "w", .actions = {"read"}, .server = "corvane", .browser = false, .helper_tools = std::nullopt}};
    // An empty list of helper tools is not the same as none given, so this state differs from
    // `brokered` in that one field.
    auto helper = brokered;
    std::get<CorvaneToolsState::Brokered>(helper.state).helper_tools = std::vector<std::string>{};
    sink_->clear();

    // The second call brings an equal state and publishes nothing, hence one change.
    session_->set_corvane_tools(brokered);
    session_->set_corvane_tools(brokered);
    EXPECT_EQ(sink_->changes().size(), 1u);
    // Differs only in the unwritten helper tools: still a change.
    session_->set_corvane_tools(helper);
    EXPECT_EQ(sink_->changes().size(), 2u);

    const auto revision = session_->summary().revision;
    // Staging the value already held leaves the revision alone. Staging a new one raises it, but
    // publishes nothing: the count of changes stays at 2.
    session_->stage_corvane_tools_ready(false);
    EXPECT_EQ(session_->summary().revision, revision);
    session_->stage_corvane_tools_ready(true);
    EXPECT_EQ(session_->summary().revision, revision + 1);
    EXPECT_EQ(sink_->changes().size(), 2u);

    const CorvaneToolsState unavailable{CorvaneToolsState::Unavailable{.reason = "no broker"}};
    // From revision + 1, this call, the staging and the repeated state each add one, which gives
    // revision + 4. The two set calls publish, so the changes go from 2 to 4.
    session_->set_corvane_tools(unavailable);
    session_->stage_corvane_tools_ready(true);
    session_->set_corvane_tools(unavailable);  // same state, but it clears readiness again
    const auto changes = sink_->changes();
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_FALSE(changes.back().corvane_tools_ready);
    EXPECT_EQ(changes.back().revision, revision + 4);
}

}  // namespace
}  // namespace corvane::agents::session
