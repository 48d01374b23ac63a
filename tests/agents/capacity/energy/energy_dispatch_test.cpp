// The platform's energy checks against the fake platform: a live session's
// restart, a recent probe record, a push over the realtime link, a busy
// read, and the bound on tracked checks.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/capacity/energy/check.h"
#include "agents/capacity/energy/energy.h"
#include "agents/capacity/usage/read.h"
#include "agents/engines/gate/gate.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "energy_fixture.h"
#include "framework/app.h"
#include "machine/state.h"
#include "realtime/realtime.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::energy {
namespace {

using namespace std::chrono_literals;
using engines::EngineId;
using Json = nlohmann::ordered_json;
using testing::agent;
using testing::claim_path;
using testing::complete_path;
using testing::EnergyTest;
using testing::envelope;
using testing::epoch;
using testing::group;
using testing::owner;
using testing::request_id;
using testing::start_secs;

// Runs one request twice, with its session restarted in between. The second run must notice that
// the account's source is no longer the one it claimed.
TEST_F(EnergyTest, ARestartedLiveSessionNoLongerHolds) {
    session::SessionSummary summary;
    summary.sid = "s-1";
    summary.engine = "claude-agent";
    summary.profile = "default";
    summary.state = session::State::running;
    summary.anchor.kind = session::SessionAnchor::Agent{.group = group, .agent = agent};
    summary.agent_provenance =
        session::AgentProvenance{.ownership_epoch = epoch, .origin = platform.origin(), .owner = owner};
    // The start time tells one run of a session from the next, as the sid stays "s-1" throughout.
    summary.started = 100;
    // Replaces the session stored under the same sid, so calling it again stands for a restart.
    const auto live = [&](const session::SessionSummary& shown) {
        auto session = support::live_session(shown);
        sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign(shown.sid, session); });
    };
    live(summary);
    // With the agent's bindings cleared, none of them can stand in for the live session.
    app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });

    const auto request = request_id(60);
    auto data = claim(request);
    data["source"] = "live";
    data["sid"] = "s-1";
    // One claim reply and one refused report for each of the two dispatches. The refusal leaves
    // the request unsettled, so it can be dispatched again.
    for (int i = 0; i < 2; ++i) {
        claims(data);
        accepts(false);
    }
    ASSERT_TRUE(dispatch(*app, agent, request));
    // The claim is filled in by the running check, so the entry can't be read straight after the
    // dispatch.
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request);
        return found && found->claim && !found->settled;
    }));
    EXPECT_EQ(entry(request)->claim->started, 100u);
    // Not accepted: the check runs again, and its session started anew since.
    summary.started = 200;
    live(summary);
    ASSERT_TRUE(dispatch(*app, agent, request));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    // The claim noted a start of 100 and the second run finds 200, so it reports source_changed.
    // The read count of 1 shows that it stopped before reading again.
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"fresh/-", "failed/source_changed"}));
    EXPECT_EQ(held->reads.load(), 1);
}

TEST_F(EnergyTest, WhenNoReadMayRunARecentEnoughProbeRecordAnswers) {
    // The gate paces the account's usage checks: one just began.
    app->state<gate::Gate>().started(gate::Cell::usage(EngineId::claude, "default"));
    usage::Probed probed;
    // The record is five seconds old, which places it between the two accepts_from times used
    // below.
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 7.5}}}, {"at", start_secs - 5}});
    capacity_state().probes.with([&](auto& probes) {
        probes.insert_or_assign(capacity::AccountKey{"claude-agent", "default"}, std::pair{usage::to_json(probed), start_secs - 5});
    });
    const auto early = request_id(70);
    const auto late = request_id(71);
    auto data = claim(early);
    // The early request takes readings from ten seconds ago onward, so the record at minus five
    // answers it. The late one wants nothing older than now and gets cooldown/busy.
    data["accepts_from"] = start_secs - 10;
    claims(data);
    accepts();
    data = claim(late);
    data["accepts_from"] = start_secs;
    claims(data);
    accepts();
    ASSERT_TRUE(dispatch(*app, agent, early));
    // Waiting for the first report before the second dispatch keeps the queued replies matched to
    // their requests.
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    ASSERT_TRUE(dispatch(*app, agent, late));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"fresh/-", "cooldown/busy"}));
    // The report gives the time of the recorded probe, not the time it was sent, and the read
    // count of 0 shows that no new read was made.
    EXPECT_EQ(Json::parse(sent(complete_path)[0].body)["reading"]["at"], start_secs - 5);
    EXPECT_EQ(held->reads.load(), 0);
}

TEST_F(EnergyTest, APushOverTheRealtimeLinkStartsTheCheck) {
    platform.accept_websocket("/ws/realtime/");
    // The supervisor declares the agents of the beat's policy rows.
    app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app->state<supervisor::SupervisorState>().actions = supervisor_actions();
    app->state<supervisor::SupervisorState>().lock()->rows = {supervisor::PolicyRow{.agent = agent}};
    // A copy, since the link takes its routes by move and the fixture's own must stay intact.
    auto routes = owners.routes;
    // The link keeps a pointer to this clock, so it is declared first and destroyed last. It is
    // separate from the fixture's clock.
    rt::ManualClock link_clock;
    realtime::RealtimeState link{realtime::RealtimeDeps{.auth = app->state<auth::AuthState>(),
                                                        .runtime = app->state<rt::Runtime>(),
                                                        .clock = &link_clock,
                                                        .machine = &app->state<machine::MachineState>(),
                                                        .routes = std::move(routes)}};
    realtime::on_auth_changed(link, true);
    // The platform can't send a frame until the link has connected.
    ASSERT_TRUE(support::wait_until([&] { return platform.websocket_connections() == 1; }));
    // The link's sign-in: the platform asks for it, then confirms it with the owner's id, the same
    // id that appears in the topic of the push.
    platform.send(support::Frame::text(R"({"type":"auth_required"})"));
    platform.send(support::Frame::text(Json{{"type", "auth_success"}, {"user_id", owner}}.dump()));

    const auto request = request_id(80);
    // The replies are queued before the push, as the check starts on its own once the frame
    // arrives.
    claims(claim(request));
    accepts();
    const Json frame{{"type", "message"},
                     {"topic", fmt::format("user:{}", owner)},
                     {"data", {{"kind", "persona_agent_energy_requested"}, {"request", request}, {"agent", agent}}}};
    platform.send(support::Frame::text(frame.dump()));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    EXPECT_EQ(outcomes(), std::vector<std::string>{"fresh/-"});
    EXPECT_EQ(Json::parse(sent(claim_path)[0].body)["request"], request);

    // The link's task ends before the runtime does.
    realtime::close(link);
    // The link and its clock are locals of this test, so its task must have logged its end before
    // they go out of scope.
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& line : logs->take_messages())
            if (line == "realtime: stopped") return true;
        return false;
    }));
}

TEST_F(EnergyTest, AReadThatCannotBeginInTenSecondsIsBusy) {
    // Another capacity check holds the program-wide lock.
    auto running = capacity_state().capacity_lock.try_lock();
    ASSERT_TRUE(running);
    const auto request = request_id(90);
    claims(claim(request));
    accepts();
    ASSERT_TRUE(dispatch(*app, agent, request));
    // The check must already be asleep on the clock. Advancing earlier would move time before its
    // ten-second wait began, and the wait would then never run out.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    EXPECT_EQ(outcomes(), std::vector<std::string>{"failed/busy"});
    // The queued read is not dropped: it runs once the lock is free.
    running->unlock();
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
}

TEST_F(EnergyTest, While128ChecksAreTrackedFurtherOnesAreDroppedUntilTheyExpire) {
    // Claims fail (the platform's 404), so each check stays tracked unclaimed
    // for 120 s.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(dispatch(*app, agent, request_id(100 + i)));
    // The dispatch still returns true for the dropped request. That it is not tracked shows in the
    // missing entry and in the claim count, which stays at 128.
    ASSERT_TRUE(dispatch(*app, agent, request_id(300)));
    EXPECT_FALSE(entry(request_id(300)));
    ASSERT_TRUE(support::wait_until([&] { return sent(claim_path).size() == 128; }));
    // Reaches the 120 s at which unclaimed checks expire. The next dispatch then finds room,
    // request 100 is no longer tracked, and the same request 300 sends claim number 129.
    clock.advance(120s);
    ASSERT_TRUE(dispatch(*app, agent, request_id(300)));
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request_id(300));
        return found && !found->settled;
    }));
    EXPECT_FALSE(entry(request_id(100)));
    EXPECT_EQ(sent(claim_path).size(), 129u);
}

}  // namespace
}  // namespace corvane::agents::energy
