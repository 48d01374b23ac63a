// Restart recovery's runs and suppression: reconciling what was in flight,
// handing queued inputs on, and stopping matching operations.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/inbox/report/report.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/reasons/reasons.h"
#include "framework/app.h"
#include "recovery_fixture.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::recovery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;
using testing::reconcile_route;
using testing::RecoveryTest;
using testing::request_origin;
using testing::user;

// The three operations cover the choices suppression has to make: "mine" is open but belongs to
// the spared user, "theirs" is open and belongs to user 8, and "closed" belongs to user 8 but has
// already finished. One queued input for each of the first two shows that inputs are chosen by
// owner as well.
TEST_F(RecoveryTest, SuppressionStopsOnlyMatchingOperationsAndMarksTheirSessions) {
    auto mine = operation("mine", "a", "a2", "blocked", true);
    auto theirs = operation("theirs", "b", "b2", "preparing", true);
    theirs.source = provenance(3, 8);
    auto closed = operation("closed", "c", "c2", "complete", true);
    closed.source = theirs.source;
    auto queued_b = input("b", request_origin(1));
    queued_b.source = theirs.source;
    queued_b.interrupted = true;
    auto queued_a = input("a", request_origin(2));
    queued_a.interrupted = true;
    boot({.operations = {mine, theirs, closed}, .inputs = {queued_a, queued_b}},
         {row("a", "exited"), row("b", "exited", std::nullopt, theirs.source), row("c", "exited")});
    // A sign-in change to user 7 on the same platform spares user 7's.
    suppress_matching(*app_, std::nullopt, supervisor::StopReason{.kind = supervisor::StopKind::auth},
                      OwnerFilter{.api_base = platform_.origin(), .owner = user});

    // Operations come back in the order they were booted, so 0, 1 and 2 are "mine", "theirs" and
    // "closed". The matching open one moves to cancelling and not straight to cancelled, and the
    // finished one keeps its phase even though its owner matches.
    const auto data = queue();
    EXPECT_EQ(data.operations[0].phase, refresh_store::Phase::blocked);
    EXPECT_EQ(data.operations[1].phase, refresh_store::Phase::cancelling);
    EXPECT_EQ(data.operations[2].phase, refresh_store::Phase::complete);
    // The lookup takes the source as well as the origin, because this input was saved under user
    // 8's provenance and not the default one.
    EXPECT_EQ(saved(queued_b.origin, theirs.source)->state, refresh_store::InputState::cancelled);
    EXPECT_EQ(saved(queued_a.origin)->state, refresh_store::InputState::queued);
    // Loaded again from the file on disk, so this proves that the stop was written and did not
    // just change the index in memory.
    const auto index = journal::Index::load_status(sessions().index_path()).index;
    // Checked with ASSERT because the lines below dereference the entry and then its stop; a
    // missing row should end the test here.
    ASSERT_NE(index.get("b"), nullptr);
    ASSERT_TRUE(index.get("b")->stop);
    EXPECT_EQ(index.get("b")->stop->at("reason"), "auth");
    EXPECT_EQ(index.get("b")->detail, "Interrupted recovery was stopped.");
    EXPECT_EQ(index.get("a")->stop, std::nullopt);
    // "c" has user 8's operation, but that operation was complete, so there was no recovery to
    // stop and its row is not marked.
    EXPECT_EQ(index.get("c")->stop, std::nullopt);

    // Sign-out: every owner.
    suppress_matching(*app_, std::nullopt, supervisor::StopReason{.kind = supervisor::StopKind::auth}, OwnerFilter{});
    // An empty filter matches every owner, so the blocked operation and queued input that the
    // first call left alone are now stopped too.
    EXPECT_EQ(queue().operations[0].phase, refresh_store::Phase::cancelling);
    EXPECT_EQ(saved(queued_a.origin)->state, refresh_store::InputState::cancelled);
}

TEST_F(RecoveryTest, ARecoveryRunReconcilesWhatWasInFlightAndConcludesOrParks) {
    const profiles::AgentBinding bound{.ownership_epoch = 3,
                                       .origin = platform_.origin(),
                                       .owner = user,
                                       .group = 4,
                                       .agent = 5,
                                       .engine = "codex",
                                       .profile = "default"};
    // The operation carries the same binding that is later added to the profile registry, written
    // as JSON. Both come from one value, so the saved and the registered agent binding agree when
    // run looks at them.
    const auto recovering = [&](std::string id, std::string from, std::string to) {
        auto op = operation(std::move(id), std::move(from), std::move(to), "blocked", true);
        op.binding = Json::parse(profiles::compact_text(bound));
        return op;
    };
    // An input that was already dispatched when its session was interrupted. Such an input may
    // have reached the engine, so a run has to ask the platform about it and can't simply send it
    // again.
    const auto in_flight = [&](std::string sid, std::uint64_t request) {
        auto in = input(std::move(sid), request_origin(request), "dispatched");
        in.interrupted = true;
        return in;
    };
    // "both": every input refused, so the first sentence concludes it.
    // "mixed": answers that count (404 says nothing of the request, which
    // the platform may still offer) or wait, so it stays parked.
    // "done" and "gone": nothing left in flight.
    const auto both = recovering("both", "s2", "t2");
    const auto mixed = recovering("mixed", "s1", "t1");
    const auto done = recovering("done", "s3", "t3");
    const auto gone = recovering("gone", "s4", "t4");
    // The last has had nine answers counted: the tenth settles it.
    auto counted_nine = in_flight("s1", 15);
    // Set one short of the ceiling, so the single 404 this input receives takes it to 9 + 1 = 10
    // and settles it.
    counted_nine.reconcile_attempts = 9;
    const std::vector<Input> inputs{in_flight("s2", 21), in_flight("s2", 22), in_flight("s1", 11),
                                    in_flight("s1", 12), in_flight("s1", 13), in_flight("s1", 14), counted_nine};
    // Only "t3" gets a session row. "done" and "gone" both have nothing in flight, and the
    // existence of their target is what separates a completed operation from a cancelled one.
    boot({.operations = {both, mixed, done, gone}, .inputs = inputs}, {row("t3", "exited")});
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) { registry.agent_bindings.push_back(bound); });
    // One reply for each in-flight input, in the order the runs ask. "both" runs first and takes
    // 410 and 409, "done" and "gone" ask nothing, and "mixed" takes 404, 402, 503, 401 and the
    // last 404. Reordering the runs or the inputs would pair answers with the wrong requests.
    for (const int status : {410, 409, 404, 402, 503, 401, 404}) platform_.reply("POST", reconcile_route, status);

    // The run order differs from the boot order. The results below are indexed by boot order: 0
    // both, 1 mixed, 2 done, 3 gone.
    for (const auto& op : {both, done, gone, mixed}) support::run_task(runtime(), run(*app_, op), 20s);

    const auto refused = [](int status) {
        return fmt::format("Corvane refused the interrupted input's recovery ({}); it is never replayed.", status);
    };
    const auto data = queue();
    EXPECT_EQ(data.operations[0].phase, refresh_store::Phase::cancelled);
    // The operation ends with the first refusal's sentence, the 410, while the second input keeps
    // its own 409. Neither sentence overwrites the other.
    EXPECT_EQ(data.operations[0].detail, refused(410));
    EXPECT_EQ(saved(inputs[1].origin)->refusal, refused(409));
    EXPECT_EQ(data.operations[2].phase, refresh_store::Phase::complete);
    EXPECT_EQ(data.operations[3].phase, refresh_store::Phase::cancelled);

    // One input of "mixed" settles, but four are still dispatched with unknown outcomes, so the
    // operation can't conclude and stays blocked with the warning that they may have acted.
    EXPECT_EQ(data.operations[1].phase, refresh_store::Phase::blocked);
    EXPECT_EQ(data.operations[1].detail, std::string{may_have_acted_text});
    EXPECT_EQ(saved(inputs[2].origin)->state, refresh_store::InputState::dispatched);
    EXPECT_EQ(saved(inputs[2].origin)->refusal, std::nullopt);
    // The 404 and the 402 each add one to their input's count. The 503 and the 401 on the next two
    // inputs leave theirs at 0, so an outage or a lapsed sign-in never brings a request closer to
    // being given up.
    EXPECT_EQ(saved(inputs[2].origin)->reconcile_attempts, 1U);
    EXPECT_EQ(saved(inputs[3].origin)->reconcile_attempts, 1U);
    EXPECT_EQ(saved(inputs[4].origin)->reconcile_attempts, 0U);
    EXPECT_EQ(saved(inputs[5].origin)->reconcile_attempts, 0U);
    EXPECT_EQ(saved(inputs[5].origin)->state, refresh_store::InputState::dispatched);
    // Settled unconfirmed, as the next start settles an exhausted input: the
    // request's next offer gets its notice.
    const auto tenth = saved(inputs[6].origin);
    EXPECT_EQ(tenth->state, refresh_store::InputState::completed);
    // The platform never refused this request; it only failed to confirm it ten times. Keeping a
    // refusal here would record a decision that was not made.
    EXPECT_EQ(tenth->refusal, std::nullopt);
    EXPECT_EQ(tenth->reconcile_attempts, 10U);
    EXPECT_FALSE(tenth->interrupted);
}

// Queued inputs of an interrupted session go, in queue order, to the
// operation's live successor, or else to a live session of the same agent
// and identity, which the operation then names as its target.
TEST_F(RecoveryTest, ARecoveryRunHandsQueuedInputsToALiveOrAdoptedSession) {
    // Agent 5's operation finds its target "t1" live; agent 6's target "t2"
    // is gone, and its live session "other" adopts the inputs.
    struct Case {
        std::string_view name;
        std::uint64_t agent;
        std::string source_sid;
        std::string target_sid;
        std::string live_sid;
    };
    const Case cases[] = {{"the operation's target", 5, "s1", "t1", "t1"},
                          {"an adopting session", 6, "s2", "t2", "other"}};
    refresh_store::Data data;
    std::vector<journal::IndexEntry> rows;
    std::vector<profiles::AgentBinding> bindings;
    for (const auto& c : cases) {
        const profiles::AgentBinding bound{.ownership_epoch = 3,
                                           .origin = platform_.origin(),
                                           .owner = user,
                                           .group = 4,
                                           .agent = c.agent,
                                           .engine = "codex",
                                           .profile = "default"};
        bindings.push_back(bound);
        // The operations start blocked and in recovery, with ids "rs1" and "rs2". The agent is set
        // for each case because it decides which live session may adopt the inputs.
        auto op = operation("r" + c.source_sid, c.source_sid, c.target_sid, "blocked", true);
        op.agent = c.agent;
        op.binding = Json::parse(profiles::compact_text(bound));
        data.operations.push_back(op);
        // Request numbers follow from the agent, 51 and 52 for agent 5, 61 and 62 for agent 6, so
        // an input handed to the wrong session would show at once in the queue check.
        for (const std::uint64_t request : {c.agent * 10 + 1, c.agent * 10 + 2}) {
            auto in = input(c.source_sid, request_origin(request));
            in.interrupted = true;
            data.inputs.push_back(std::move(in));
        }
        auto entry = row(c.source_sid, "failed");
        // The row's anchor names the case's own agent, so the interrupted session agrees with the
        // operation and with the live session built below.
        entry.anchor = session::to_json(SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = c.agent}});
        rows.push_back(std::move(entry));
    }
    boot(data, rows);
    app_->manage<report::ReportState>();
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        for (const auto& bound : bindings) registry.agent_bindings.push_back(bound);
    });
    platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true})"});
    std::vector<std::shared_ptr<session::Session>> live;
    for (const auto& c : cases) {
        session::SessionSummary summary;
        summary.sid = c.live_sid;
        summary.engine = "codex";
        summary.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = c.agent}};
        summary.state = session::State::running;
        // Adoption needs the same identity as well as the same agent, so the live session carries
        // the default provenance that the saved operation and inputs use.
        summary.agent_provenance = provenance();
        live.push_back(support::live_session(summary));
        // Only live_sid goes into the session map. For the second case that is "other" while the
        // operation still names "t2", so looking up the target finds nothing and adoption is the
        // only way left.
        sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign(c.live_sid, live.back()); });
    }

    // Walks the copy built before boot, so each run gets the operation as first saved. What the
    // runs changed is read back from the queue afterwards.
    for (const auto& op : data.operations) support::run_task(runtime(), run(*app_, op), 20s);

    const auto after = queue();
    // Operations, cases and live sessions were all appended in the same loop order, so one index
    // selects the matching three.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after.operations[i].phase, refresh_store::Phase::complete) << after.operations[i].detail.value_or("");
        // For the first case this is the unchanged "t1". For the second the operation has to be
        // rewritten from "t2" to "other", so that later lookups lead to the session that really
        // holds the inputs.
        EXPECT_EQ(after.operations[i].target_sid, c.live_sid);
        // Reads the live queue under its lock and copies out only the request numbers. Turns that
        // did not come from a request are passed over.
        const auto queued = live[i]->inner.with([](session::Inner& in) {
            std::vector<std::uint64_t> requests;
            for (const auto& turn : in.queue)
                if (const auto* request = turn.origin.request()) requests.push_back(request->request);
            return requests;
        });
        // ElementsAre checks order and exact length together, so a swapped, missing or doubled
        // input fails.
        EXPECT_THAT(queued, ::testing::ElementsAre(c.agent * 10 + 1, c.agent * 10 + 2));
        // The interrupted session's own row has to point at the session that took over, which is
        // the adopter and not the operation's first target in the second case.
        const auto continued = sessions().index.with(
            [&](const journal::Index& index) { return index.get(c.source_sid)->continued_in; });
        EXPECT_EQ(continued, c.live_sid);
    }
}

}  // namespace
}  // namespace corvane::agents::recovery
