// The start entry's refusals, its one start of an agent at a time and a
// launch task that breaks.

#include "agents/commands/launch/entry/start_entry_fixture.h"
#include "agents/runtime/state/sessions.h"

namespace corvane::agents::commands::entry_testing {
namespace {

// The call list of a case shows how far the entry got: the park is asked first, then the
// refreshes, then the supervisor. The sign-in, provenance and lane cases end without asking any of
// them.
TEST_F(StartEntryTest, RefusesWithTheFirstFailingCheckAndReservesNothing) {
    struct Case {
        std::string_view name;
        StartRequest request;
        // In the table a plain {} leaves the outer optional empty, while
        // std::optional<std::uint64_t>{} gives a sign-in that has no user id. The agent cases use
        // {}, so they reach their refusals while signed out.
        std::optional<std::optional<std::uint64_t>> signed_in;  // none: signed out; inner none: no user id
        std::optional<session::AgentProvenance> provenance;
        std::optional<personal_jobs::LaneProof> proof;
        std::function<void(StartEntryTest&)> arrange;
        std::string_view text;
        std::vector<std::string> calls;
    };
    // A conversation's provenance that differs from the sign-in in one part: the first case using
    // it changes the server, the second keeps the server and signs in as user 8.
    const auto other = [](std::string origin, std::uint64_t user) {
        return session::AgentProvenance{.ownership_epoch = 3, .origin = std::move(origin), .owner = user};
    };
    const auto none = [](StartEntryTest&) {};
    const std::string_view park_text = parked_text;
    const Case cases[] = {
        {"private start signed out", request_for(my_agent), std::nullopt, {}, {}, none,
         "sign in to choose or start an agent account", {}},
        {"private start without a user", request_for(my_agent), std::optional<std::uint64_t>{}, {}, {}, none,
         "Sign in to start your private My Agent", {}},
        {"another server's conversation", request_for(my_agent), owner, other("https://d.example", owner), {}, none,
         different_sign_in, {}},
        {"another person's conversation", request_for(my_agent), 8, other(std::string{api}, owner), {}, none,
         different_sign_in, {}},
        {"lane proof of another computer", quick_lane_request(), owner, {}, lane_proof("quick", "m2"), none,
         lane_scope_changed, {}},
        {"lane store needs recovery", quick_lane_request(), owner, {}, lane_proof("quick"),
         [](StartEntryTest& t) { t.break_store(); }, personal_jobs::recovery_read, {}},
        {"parked automatic start", request_for(agent, true), {}, {}, {},
         [](StartEntryTest& t) { t.park_->parked.insert("agent:9"); }, park_text, {"park agent:9 automatic"}},
        {"context refresh under way", request_for(agent), {}, {}, {},
         [](StartEntryTest& t) { t.refreshes_->pending = {9}; }, refresh_pending_text,
         {"park agent:9 manual", "refreshes"}},
        {"no supervisor yet", request_for(agent), {}, {}, {},
         [](StartEntryTest& t) { t.services().supervisor = nullptr; }, agents_not_ready,
         {"park agent:9 manual", "refreshes"}},
        {"supervisor refuses", request_for(agent, true), {}, {}, {},
         [](StartEntryTest& t) { t.gate_->refusal = "This agent was stopped."; }, "This agent was stopped.",
         {"park agent:9 automatic", "refreshes", "supervisor 9 automatic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh set of neighbours.
        park_->parked.clear();
        refreshes_->pending.clear();
        gate_->refusal.reset();
        // Saved again for each case, because the one that breaks the store would otherwise spoil
        // those after it. The supervisor is put back for the same reason.
        save_config(lane_config());
        services().supervisor = gate_.get();
        log_ = std::make_shared<support::CallLog>();
        // The three neighbours write to one log, so the order of calls between them can be checked
        // and not just the calls of each.
        park_->log = refreshes_->log = gate_->log = log_;
        if (c.signed_in)
            sign_in(*c.signed_in);
        else
            auth::set_session(app_->state<auth::AuthState>(), std::nullopt);
        // Runs after the resets above, which would otherwise undo what the case has set up.
        c.arrange(*this);

        StartSeed seed;
        seed.agent_provenance = c.provenance;
        seed.lane_proof = c.proof;
        EXPECT_EQ(text_of(start(c.request, seed)), c.text);
        EXPECT_EQ(log_->lines(), c.calls);
        // Whatever the reason for the refusal, nothing was launched, no agent is left pending and
        // the lane can still be taken.
        EXPECT_EQ(probe_->calls(), 0u);
        EXPECT_TRUE(sessions().reservations->pending_agents().empty());
        EXPECT_TRUE(lane_free("quick"));
    }
}

// The park stays through both automatic attempts and is lifted by the manual start, so the same
// automatic request that failed at first succeeds at the end.
TEST_F(StartEntryTest, AManualStartClearsTheParkThatRefusedAnAutomaticOne) {
    park_->parked.insert("agent:9");
    EXPECT_EQ(text_of(start(request_for(agent, true))), parked_text);
    // A hand-off counts as automatic too.
    StartSeed handoff;
    handoff.handoff = true;
    EXPECT_EQ(text_of(start(request_for(agent), handoff)), parked_text);
    EXPECT_EQ(text_of(start(request_for(agent))), "started new");
    EXPECT_EQ(text_of(start(request_for(agent, true))), "started new");
    // The two refused starts stop at the park and leave one line each. The two that pass go on to
    // the refreshes and the supervisor and leave three each, eight lines in all.
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{
                                 "park agent:9 automatic", "park agent:9 automatic", "park agent:9 manual", "refreshes",
                                 "supervisor 9 manual", "park agent:9 automatic", "refreshes", "supervisor 9 automatic"}));
}

TEST_F(StartEntryTest, OneStartOfAnAgentAtATime) {
    auto [release, hold] = rt::oneshot<int>();
    probe_->hold.emplace(std::move(hold));
    auto entered = probe_->entered.get_future();
    auto first = support::start(runtime(), start_session(*app_, request_for(agent), StartSeed{}));
    // Once the probe has been entered the reservation must exist, so the checks below do not race
    // with the first start.
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sessions().reservations->pending_agents(), (std::set<launch::AgentKey>{{1, 9}}));

    // Goes through the session start command instead of the entry itself, and meets the same
    // reservation there.
    EXPECT_EQ(text_of(support::run_task(runtime(), agent_session_start(*app_, request_for(agent)))),
              "this agent is already starting or running");
    // Other anchors reserve nothing and run beside it.
    EXPECT_EQ(text_of(start(request_for(item))), "started new");

    static_cast<void>(release.send(1));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(first.get()), "started new");
    EXPECT_TRUE(sessions().reservations->pending_agents().empty());
    // The first agent start and the item start reached the probe; the refused one did not.
    EXPECT_EQ(probe_->calls(), 2u);
}

TEST_F(StartEntryTest, ALaunchTaskThatBreaksIsReportedAndFreesTheAgent) {
    probe_->fail = true;
    EXPECT_EQ(text_of(start(request_for(agent))), launch_lost);
    // The reservation must be given back even when the launch task breaks. If it stayed, the
    // second start below would be refused as already starting.
    EXPECT_TRUE(sessions().reservations->pending_agents().empty());
    probe_->fail = false;
    EXPECT_EQ(text_of(start(request_for(agent))), "started new");
}

}  // namespace
}  // namespace corvane::agents::commands::entry_testing
