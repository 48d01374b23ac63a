// Private starts and lane jobs through the start entry, and continuations:
// an ended session linked, a restart after a resource stop.

#include "agents/commands/launch/entry/start_entry_fixture.h"

namespace corvane::agents::commands::entry_testing {
namespace {

// The first start is stopped inside the probe by a oneshot, so the lane can be examined while that
// start is still under way. The later starts run to their end beside it, and only then is the
// first one let go.
TEST_F(StartEntryTest, APrivateStartTakesItsSignInsProvenanceAndHoldsItsLane) {
    sign_in();
    auto [release, hold] = rt::oneshot<int>();
    probe_->hold.emplace(std::move(hold));
    auto entered = probe_->entered.get_future();
    StartSeed seed;
    seed.lane_proof = lane_proof("quick");
    auto first = support::start(runtime(), start_session(*app_, quick_lane_request(), seed));
    // start() only sets the task going on the runtime. Without this wait the lane could be looked
    // at before the start has reserved it.
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lane_free("quick"));

    // The same proof a second time is refused while the first start holds the lane, and it never
    // reaches the probe.
    EXPECT_EQ(text_of(start(quick_lane_request(), seed)), personal_jobs::lane_busy);
    // Another lane is its own reservation; a private conversation without a lane needs none.
    StartSeed deep;
    deep.lane_proof = lane_proof("deep");
    StartRequest deep_request = quick_lane_request();
    deep_request.model = "gpt-deep";
    deep_request.effort = "high";
    EXPECT_EQ(text_of(start(deep_request, deep)), "started new");
    EXPECT_EQ(text_of(start(request_for(my_agent))), "started new");

    // Sent only now, so the busy answer and the two successes above were all obtained while the
    // quick lane was held.
    static_cast<void>(release.send(1));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(first.get()), "started new");
    EXPECT_TRUE(lane_free("quick"));
    EXPECT_TRUE(lane_free("deep"));

    std::lock_guard lock{probe_->mutex};
    // Four starts were asked for, but the busy one was turned away: quick, deep and the one
    // without a lane make three.
    ASSERT_EQ(probe_->seeds.size(), 3u);
    // None of the seeds passed in names a provenance, so the entry filled it in from the sign-in,
    // with epoch 0 for a private start.
    const session::AgentProvenance mine{.ownership_epoch = 0, .origin = std::string{api}, .owner = owner};
    for (const auto& handed : probe_->seeds) EXPECT_EQ(handed.agent_provenance, mine);
    // The order is that of entering, not of finishing: quick comes first although it ended last,
    // and the start without a lane comes third.
    EXPECT_EQ(probe_->had_lane, (std::vector<bool>{true, true, false}));
}

TEST_F(StartEntryTest, ALaneJobStartsOnItsConfiguredLane) {
    sign_in();
    struct Case {
        bool owner_flag;
        bool config_allows;
        bool paid;
    };
    // Paid usage needs both the owner's flag and the saved configuration. Either one alone gives
    // false, and only the third case gives true.
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(fmt::format("owner {} config {}", c.owner_flag, c.config_allows));
        save_config(lane_config(c.config_allows));
        EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("deep"), 5, c.owner_flag))),
                  "started new");
        // The guard ends with the pass, so the mutex is not held while the next pass runs another
        // start through the probe.
        std::lock_guard lock{probe_->mutex};
        const StartRequest& made = probe_->requests.back();
        EXPECT_EQ(made.label, "ReDezidid \u00b7 deep");
        EXPECT_EQ(made.allow_paid_usage, c.paid);
        EXPECT_TRUE(made.automatic);
        EXPECT_EQ(made.anchor, (SessionAnchor{.kind = SessionAnchor::Persona{.group = 5, .persona = "my-agent"}}));
        EXPECT_EQ(made.profile, "default");
        // The caller gave only the proof, the group 5 and the owner's flag; the model and effort
        // come from the saved lane.
        EXPECT_EQ(made.model, "gpt-deep");
        EXPECT_EQ(made.effort, "high");
        EXPECT_EQ(probe_->seeds.back().lane_proof, lane_proof("deep"));
    }
    EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("spare"), 5, true))),
              lane_not_configured);
    // Broken last, because the checks above need a configuration that can be read.
    break_store();
    EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("deep"), 5, true))),
              personal_jobs::recovery_read);
}

TEST_F(StartEntryTest, ContinueLinksTheEndedSessionUnlessTheNewOneFailed) {
    index("live", item, "running");
    index("old", item);
    const auto run = [&](std::string sid, std::optional<bool> paid = std::nullopt) {
        return text_of(support::run_task(runtime(), agent_session_continue(*app_, std::move(sid), std::nullopt, paid)));
    };
    EXPECT_EQ(run("live"), still_running);
    EXPECT_EQ(run("gone"), "unknown session");
    // Both refusals come before the launch, so the probe has seen nothing yet.
    EXPECT_EQ(probe_->calls(), 0u);

    // A launch that ends in a failed session still counts as an answer here, but the link is not
    // written, so "old" stays open to another try.
    probe_->state = session::State::failed;
    EXPECT_EQ(run("old"), "started new");
    EXPECT_EQ(continued_in("old"), std::nullopt);

    probe_->state = session::State::running;
    EXPECT_EQ(run("old", true), "started new");
    EXPECT_EQ(continued_in("old"), "new");
    // The link must also reach the saved index. "old" is at position 1 because "live" was indexed
    // before it.
    const Json saved = Json::parse(index_file());
    ASSERT_EQ(saved.at("sessions").size(), 2u);
    EXPECT_EQ(saved.at("sessions").at(1).value("continued_in", ""), "new");

    std::lock_guard lock{probe_->mutex};
    ASSERT_EQ(probe_->requests.size(), 2u);
    // With no paid choice given the request carries false; the explicit true of the second run is
    // passed on.
    EXPECT_FALSE(probe_->requests[0].allow_paid_usage);
    EXPECT_TRUE(probe_->requests[1].allow_paid_usage);
    EXPECT_FALSE(probe_->requests[1].automatic);
    ASSERT_TRUE(probe_->seeds[1].continue_from);
    EXPECT_EQ(probe_->seeds[1].continue_from->sid, "old");
}

TEST_F(StartEntryTest, ARestartAfterAResourceStopIsAnAutomaticContinuation) {
    const auto restart = [&](std::string sid) {
        auto done = support::run_task(runtime(), continue_for_resources(*app_, std::move(sid), "memory"));
        // Success and error are folded into one text, so each check below compares a single
        // string.
        return done ? fmt::format("{} prompted {}", done->new_sid, done->prompted) : done.error();
    };
    index("live", item, "waiting");
    index("old", item);
    EXPECT_EQ(restart("gone"), "unknown session");
    EXPECT_EQ(restart("live"), still_running);

    // The restart is automatic even though a person started the stopped
    // session, so its park holds.
    index("stopped", agent, "exited", session::AgentProvenance{.ownership_epoch = 1, .origin = std::string{api}, .owner = owner});
    park_->parked.insert("agent:9");
    EXPECT_EQ(restart("stopped"), parked_text);
    // The log holds one line although three restarts were tried: the unknown and the live session
    // were refused before the park was asked.
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{"park agent:9 automatic"}));
    EXPECT_EQ(probe_->calls(), 0u);

    // Unlike a continuation by hand, a restart turns a failed session into an error. The session's
    // detail is the text if there is one, otherwise the general continuation_down, and in both
    // cases no link is written.
    probe_->state = session::State::failed;
    probe_->detail = "the adapter exited";
    EXPECT_EQ(restart("old"), "the adapter exited");
    probe_->detail.reset();
    EXPECT_EQ(restart("old"), continuation_down);
    EXPECT_EQ(continued_in("old"), std::nullopt);

    // No live session takes the prompt here; the link is written anyway.
    probe_->state = session::State::running;
    EXPECT_EQ(restart("old"), "new prompted false");
    EXPECT_EQ(continued_in("old"), "new");
    std::lock_guard lock{probe_->mutex};
    EXPECT_TRUE(probe_->requests.back().automatic);
}

}  // namespace
}  // namespace corvane::agents::commands::entry_testing
