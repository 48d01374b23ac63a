// The session's facts and live summary, and the recording sink's own lock
// checks and the end of the program on a throw inside a locked section.

#include <atomic>
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/workload/policy.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/object/object.h"
#include "support/recording_sink.h"

namespace corvane::agents::session {
namespace {

using Json = nlohmann::ordered_json;
using support::RecordingSink;
using ::testing::ElementsAre;

// The agent and epoch come from the setup, while the pending reply and launch reason are answers
// scripted into the sink; facts() has to join the two sources.
TEST(SessionFacts, CarryTheAgentTheEpochAndTheSinksAnswers) {
    SessionSetup setup;
    setup.anchor = {SessionAnchor::Agent{.group = 1, .agent = 7}};
    setup.provenance = AgentProvenance{.ownership_epoch = 4, .origin = "https://example.test", .owner = 9};
    auto made = support::make_session(std::move(setup));
    made.sink->script([](RecordingSink::Script& script) {
        script.has_pending_reply = true;
        script.launch_reason = usage::LaunchReason{
            .kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::stayed_no_backup, .at = 5};
    });
    const auto facts = made.session->facts();
    // Group 1, agent 7, epoch 4 and owner 9 all differ, so reading a neighbouring field by mistake
    // shows up here.
    EXPECT_EQ(facts.agent, 7u);
    EXPECT_EQ(facts.ownership_epoch, 4u);
    EXPECT_TRUE(facts.pending_reply);
    // The comparison is on dumped text, so key order and the explicit nulls count too. The script
    // set no primary, yet its key still appears, with state "unknown".
    EXPECT_EQ(facts.launch_reason->dump(),
              R"({"kind":"capacity","outcome":"stayed_no_backup","primary":{"engine":"","profile":"","state":"unknown",)"
              R"("remaining":null,"window":null,"resets_at":null},"chosen":null,"considered":[],"at":5})");
}

// Only a JSON true counts as advertised: the text "true" and the number 1 both end as
// not_advertised. An advertised flag is still overruled by the codex engine and by an ended
// session.
TEST(SessionSummaryLive, SteeringFollowsTheEngineAndTheAdvertisedFlag) {
    struct Case {
        const char* name;
        engines::EngineId engine;
        Json capabilities;
        bool final;
        SteeringCapability expect;
    };
    // Shared by the first claude row, the codex row and the ended row, so these differ only in
    // engine or state.
    const Json advertised = Json::parse(R"({"meta":{"steering":{"supported":true}}})");
    const Case cases[] = {
        {"claude, advertised", engines::EngineId::claude, advertised, false, {1, true, ""}},
        {"claude, text true", engines::EngineId::claude,
         Json::parse(R"({"meta":{"steering":{"supported":"true"}}})"), false, {1, false, "not_advertised"}},
        {"claude, number 1", engines::EngineId::claude, Json::parse(R"({"meta":{"steering":{"supported":1}}})"),
         false, {1, false, "not_advertised"}},
        {"claude, no capabilities", engines::EngineId::claude, Json(nullptr), false, {1, false, "not_advertised"}},
        {"codex, advertised", engines::EngineId::codex, advertised, false, {1, false, "unsafe_idle_fallback"}},
        {"claude, ended", engines::EngineId::claude, advertised, true, {1, false, "session_ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSetup setup;
        setup.engine = c.engine;
        auto made = support::make_session(std::move(setup));
        // Capabilities are written straight into the locked state, so no engine has to be
        // connected.
        made.session->inner.with([&](Inner& in) { in.capabilities = c.capabilities; });
        if (c.final) made.session->set_state(State::exited);
        EXPECT_EQ(made.session->summary().steering, c.expect);
    }
}

TEST(SessionSummaryLive, SelectionsAndTheSinksAnswersLandInTheirKeys) {
    workload::Unavailable note;
    note.reason = workload::Unavailable::Reason::old;
    note.component = workload::Unavailable::Component::cli;
    note.cli = "1.2";
    model_selection::Selection start;
    start.source = "fixed";
    start.workload_unavailable = note;
    SessionSetup setup;
    setup.start_selection = start;
    auto made = support::make_session(std::move(setup));
    made.sink->script([](RecordingSink::Script& script) {
        script.recovery_version = 1;
        script.host_handoff = true;
        script.personal_lane = personal_jobs::LaneProof{.scope = {"https://c.example", 7, "m-1"},
                                                        .host_epoch = 1,
                                                        .lane = "deep",
                                                        .config_revision = 2,
                                                        .policy = "full"};
    });
    // The override is added after the session was built with its starting selection, so both exist
    // at once and the summary must choose between them for each key.
    made.session->inner.with([](Inner& in) {
        model_selection::Selection replacement;
        replacement.source = "capacity";
        replacement.requested_model = "b";
        in.selection_override = replacement;
    });
    // Drops what was recorded so far, so that the list below holds only what summary() itself
    // asks.
    made.sink->clear();
    const auto summary = made.session->summary();
    // ElementsAre checks order as well as content: a question added to summary(), dropped or moved
    // fails here.
    EXPECT_THAT(made.sink->ops(), ElementsAre("recovery_version", "host_handoff", "personal_lane", "launch_reason"));
    EXPECT_EQ(summary.recovery_version, 1);
    EXPECT_TRUE(summary.host_handoff);
    EXPECT_EQ(summary.personal_lane->dump(),
              R"({"scope":{"origin":"https://c.example","owner":7,"machine_uid":"m-1"},"host_epoch":1,"lane":"deep",)"
              R"("config_revision":2,"policy":"full"})");
    // The replacement shows; the note stays the starting selection's.
    EXPECT_EQ(summary.runtime_selection->dump(), R"({"source":"capacity","requested_model":"b"})");
    EXPECT_EQ(summary.helper_unavailable->dump(), R"({"reason":"old","component":"cli","cli":"1.2"})");
    // The sink was asked for a launch reason, but the script set none, so the field stays empty.
    EXPECT_EQ(summary.launch_reason, std::nullopt);
}

TEST(RecordingSink, ReportsACallBackIntoTheSessionUnderItsLock) {
    auto made = support::make_session();
    auto* session = made.session.get();
    // summary() asks the sink several questions, while EXPECT_NONFATAL_FAILURE accepts exactly one
    // failure, so the hook may call back just once. An atomic cannot be copied; holding it through
    // a shared_ptr keeps the lambda copyable.
    auto once = std::make_shared<std::atomic<bool>>(false);
    made.sink->script([session, once](RecordingSink::Script& script) {
        script.on_locked_question = [session, once] {
            // exchange() sets the flag before state() runs, so a nested question would find it set
            // and not recurse.
            if (!once->exchange(true)) static_cast<void>(session->state());
        };
    });
    EXPECT_NONFATAL_FAILURE(static_cast<void>(made.session->summary()), "called back into the session");
}

TEST(RecordingSink, ReportsAnOperationCalledUnderTheLockThatMayNotBe) {
    auto made = support::make_session();
    auto& session = *made.session;
    auto& sink = *made.sink;
    // A plain question is fine there; a summary change is not.
    session.inner.with([&](Inner&) { static_cast<void>(sink.turns_held()); });
    // The harmless question above runs outside this macro, so a report there would fail the test.
    // An empty summary is enough here, because the call itself is what gets reported.
    EXPECT_NONFATAL_FAILURE(session.inner.with([&](Inner&) { sink.changed(SessionSummary{}); }),
                            "sink changed called with a session lock held");
}

TEST(SessionLockDeathTest, AThrowInsideALockedSectionEndsTheProgram) {
    // The threadsafe style starts the test binary afresh for the child instead of only forking, so
    // the child does not inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto made = support::make_session();
    // An exception that merely escaped with() would fail this check, since a death test demands
    // that the statement end the process. It therefore tells termination apart from ordinary
    // propagation.
    EXPECT_DEATH(made.session->inner.with([](Inner&) { throw std::runtime_error("a broken section"); }), "");
}

}  // namespace
}  // namespace corvane::agents::session
