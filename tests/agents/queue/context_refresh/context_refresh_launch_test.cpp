// The refresh engine's launch checks, checkpoints and held deliveries, the
// trigger, the kick and a resume, over a real queue file and the fake
// platform.

#include <fstream>

#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store_test_support.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "context_refresh_fixture.h"
#include "framework/app.h"
#include "support/recording_sink.h"
#include "support/tasks.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::context_refresh {
namespace {

using refresh_store::Input;
using refresh_store::Operation;
using session::State;

// Calls the refresh engine's entry points one at a time and checks both what they answer and what
// the queue file holds afterwards. Each test seeds saved operations, live sessions or platform
// replies through the shared fixture, makes one kind of call, then reads the queue back with the
// fixture's helpers. The tests follow a refresh from the launch check through the transcript
// checkpoint, held deliveries, the usage trigger and the kick to a pass resumed without its
// source. Supervisor rows, the agent's account binding and the signed-in session are shared app
// state, so a change to one stays in force for the rest of that test.
class LaunchCheckTest : public RefreshFixture {};

TEST_F(LaunchCheckTest, RefusesInOrder) {
    save({operation("o1", "a", "b", "complete"), operation("o2", "c", "d", "cancelling"),
          operation("o3", "e", "f", "waiting")});
    // A complete operation no longer stands in the way of a launch, while the cancelling one below
    // is refused for its phase.
    EXPECT_TRUE(validate_launch(*app, Launch{.operation = saved_op("o1")}));
    EXPECT_EQ(validate_launch(*app, Launch{.operation = saved_op("o2")}).error(), refusal_lifecycle);
    // This operation is passed in whole but was never saved, so the check goes by the queue and
    // not by the copy inside the launch.
    EXPECT_EQ(validate_launch(*app, Launch{.operation = operation("gone", "x", "y", "waiting")}).error(),
              refusal_disappeared);

    app->state<supervisor::SupervisorState>().lock()->rows.front().sleeping = true;
    EXPECT_EQ(validate_launch(*app, Launch{.operation = saved_op("o3")}).error(), refusal_stopped);
    // The agent is still asleep here, yet the refusal changes from stopped to account: the account
    // binding is checked before the sleeping state.
    app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.front().profile = "other"; });
    EXPECT_EQ(validate_launch(*app, Launch{.operation = saved_op("o3")}).error(), refusal_account);
}

TEST_F(LaunchCheckTest, PendingAgentsAreTheSignedInPersonsOpenOnes) {
    auto blocked = operation("o2", "c", "d", "blocked", 11);
    blocked.recovery = true;
    auto foreign = operation("o3", "e", "f", "waiting", 12);
    foreign.source.owner = 8;
    // Only o1 counts. o2 is blocked and marked for recovery, o3 belongs to owner 8 and o4 is
    // already complete.
    save({operation("o1", "a", "b", "waiting"), blocked, foreign, operation("o4", "g", "h", "complete", 13)});
    EXPECT_EQ(pending_agents(*app), (std::set<std::uint64_t>{9}));

    // Signing out empties the pending set although o1 is still saved as waiting, and the launch
    // check then asks for a sign-in.
    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    EXPECT_TRUE(pending_agents(*app).empty());
    EXPECT_EQ(validate_launch(*app, Launch{.operation = saved_op("o1")}).error(),
              "sign in to choose or start an agent account");
}

class CheckpointTest : public RefreshFixture {
protected:
    // Replaces the session's journal with one JSON line per number. Truncating keeps an earlier
    // case's lines out of the next one, and an empty list leaves an empty file, not a missing one.
    void lines(const std::string& sid, const std::vector<std::uint64_t>& seqs) {
        const auto path = journal::journal_path(state().data_dir(), sid);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out{path, std::ios::trunc};
        for (const auto seq : seqs)
            out << journal::to_json(journal::JournalLine{.seq = seq, .at = 1, .kind = "text", .payload = {}}).dump()
                << "\n";
    }
};

TEST_F(CheckpointTest, TheTranscriptMustHoldEveryLineTheSessionWrote) {
    const auto op = operation("o1", "src", "succ", "waiting");
    save({op});
    struct Case {
        std::uint64_t seq;
        std::vector<std::uint64_t> lines;
        std::optional<std::string_view> refusal;
    };
    // The session's own count is set against the lines on disk. With a count of 5, a missing 4 is
    // refused even though 5 and 6 are there, and so is a journal that ends at 3; an empty journal
    // has its own refusal. A count of 0 demands no earlier lines, so a lone 7 passes, and a line
    // beyond the count, such as 6 after 5, does no harm.
    const Case cases[] = {
        {5, {1, 2, 3, 5, 6}, journal_missing_evidence},
        {5, {1, 2, 3}, journal_missing_evidence},
        {5, {}, journal_no_evidence},
        {0, {7}, std::nullopt},
        {5, {1, 2, 3, 4, 5, 6}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        auto shown = summary("src");
        shown.seq = c.seq;
        auto source = add(shown);
        lines("src", c.lines);
        const auto made = checkpoint(*app, op, source);
        if (c.refusal) {
            EXPECT_EQ(made.error(), *c.refusal);
        } else {
            ASSERT_TRUE(made) << made.error();
            // The final number comes from the last line on disk, not from the session's count:
            // count 0 saves 7, and count 5 saves 6. The operation is saved once before the loop,
            // so the last case also shows a later checkpoint replacing a higher number.
            EXPECT_EQ(saved_op("o1").final_seq, c.lines.back());
            EXPECT_TRUE(saved_op("o1").checkpoint);
        }
    }
}

TEST_F(CheckpointTest, RestartContextWidensOnceTheSuccessorAdmittedAPrompt) {
    auto op = operation("o1", "src", "succ", "promoted");
    // Without a saved checkpoint there is nothing to restart from; once one is set it comes back
    // unchanged.
    EXPECT_FALSE(restart_checkpoint(state().data_dir(), op));
    op.checkpoint = "before";
    EXPECT_EQ(restart_checkpoint(state().data_dir(), op), "before");
}

TEST_F(CheckpointTest, DeliveriesForAPreparedSuccessorWaitInTheQueue) {
    auto preparing = operation("o1", "src", "succ", "preparing");
    save({operation("o0", "old", "done", "complete"), preparing});
    inbox::Deliverable ask;
    ask.sid = "succ";
    // The delivery's id is what makes it repeatable: offering 41 again answers true but adds no
    // second input.
    ask.id = 41;
    ask.ownership_epoch = 4;
    ask.prompt = "next step";
    EXPECT_EQ(hold_delivery(*app, ask), true);
    const auto inputs = saved().inputs;
    ASSERT_EQ(inputs.size(), 1U);
    EXPECT_EQ(inputs.front().sid, "succ");
    EXPECT_EQ(inputs.front().blocks.front().at("text"), "next step");
    EXPECT_EQ(hold_delivery(*app, ask), true);  // a repeat
    EXPECT_EQ(saved().inputs.size(), 1U);

    // False means the delivery is not held: the refresh that made this successor is already
    // complete.
    ask.sid = "done";
    EXPECT_EQ(hold_delivery(*app, ask), false);
    ask.sid = "succ";
    // A fresh id keeps this from passing as a repeat of 41, so the changed ownership epoch alone
    // causes the error, and nothing is added to the queue.
    ask.id = 42;
    ask.ownership_epoch = 5;
    EXPECT_EQ(hold_delivery(*app, ask).error(), delivery_not_owned);
    EXPECT_EQ(saved().inputs.size(), 1U);
}


class TriggerTest : public RefreshFixture {
protected:
    // Signed out, the dispatcher starts nothing: the trigger is seen alone.
    void SetUp() override {
        RefreshFixture::SetUp();
        auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    }
    // Picks out one source session's operations, since those opened for earlier sessions stay in
    // the same queue.
    std::vector<Operation> of(const std::string& sid) {
        std::vector<Operation> out;
        for (auto& op : saved().operations)
            if (op.source_sid == sid) out.push_back(op);
        return out;
    }
};

TEST_F(TriggerTest, OpensOneRefreshAtTwoHundredFiftyThousandWholeTokens) {
    struct Case {
        std::string sid, engine;
        // Kept as raw JSON so that a case can report a fraction, a negative number or a string.
        nlohmann::ordered_json used;
        bool opens;
    };
    // The threshold is inclusive: 249,999 opens nothing and 250,000 does. A fraction or a string
    // above it is not a whole count and is ignored, and the codex engine opens nothing even at
    // 300,000.
    const Case cases[] = {
        {"s1", "claude-agent", 249'999, false},        {"s2", "claude-agent", 250'000, true},
        {"s3", "claude-agent", 250000.5, false},       {"s4", "claude-agent", -300'000, false},
        {"s5", "codex", 300'000, false},               {"s6", "claude-agent", "300000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        auto shown = summary(c.sid);
        shown.engine = c.engine;
        shown.usage = nlohmann::ordered_json{{"used", c.used}, {"size", 1'000'000}};
        add(shown);
        on_usage(*app, app->state<SessionsState>().sessions.with([&](auto& live) { return live.at(c.sid)->summary(); }));
        const auto opened = of(c.sid);
        ASSERT_EQ(opened.size(), c.opens ? 1U : 0U);
        if (!c.opens) continue;
        EXPECT_EQ(opened[0].phase, refresh_store::Phase::preparing);
        EXPECT_NE(opened[0].operation, opened[0].target_sid);
        // 36 characters is the length of a UUID in its hyphenated text form.
        EXPECT_EQ(opened[0].operation.size(), 36U);
        EXPECT_EQ(opened[0].binding, binding_json());
        EXPECT_EQ(opened[0].source, provenance());
        EXPECT_EQ(opened[0].agent, 9U);
    }
}

TEST_F(TriggerTest, ALaterReportOpensNoSecondOperationAndAClosedOneStopsTheSession) {
    auto shown = summary("s1");
    shown.usage = nlohmann::ordered_json{{"used", 260'000}};
    auto session = add(shown);
    on_usage(*app, session->summary());
    on_usage(*app, session->summary());
    ASSERT_EQ(of("s1").size(), 1U);

    // The saved operation is the only one s2 may have: even in the unsupported phase it keeps a
    // report of 400,000 from opening another.
    auto closed = operation("o1", "s2", "t2", "unsupported");
    save({closed});
    auto other = summary("s2");
    other.usage = nlohmann::ordered_json{{"used", 400'000}};
    add(other);
    on_usage(*app, other);
    EXPECT_EQ(of("s2").size(), 1U);

    // A sleeping agent opens nothing.
    app->state<supervisor::SupervisorState>().lock()->rows.front().sleeping = true;
    // No saved operation names s3, so the sleeping row is what holds this report back.
    auto third = summary("s3");
    third.usage = nlohmann::ordered_json{{"used", 400'000}};
    add(third);
    on_usage(*app, third);
    EXPECT_TRUE(of("s3").empty());
}

class KickTest : public RefreshFixture {};

TEST_F(KickTest, StartsOnePassPerDueOperation) {
    auto later = operation("o2", "s2", "t2", "failed");
    later.retry_at = now() + 30;
    auto recovery = operation("o3", "s3", "t3", "preparing");
    recovery.recovery = true;
    auto foreign = operation("o4", "s4", "t4", "preparing");
    foreign.source.owner = 8;
    // Only o1 is due. o2 may not retry for another 30 seconds, o3 is marked for recovery, o4
    // belongs to owner 8 and o5 is complete.
    save({operation("o1", "s1", "t1", "preparing"), later, recovery, foreign, operation("o5", "s5", "t5", "complete")});
    add(summary("s1"));
    // The platform has no refresh for it: the pass records that and ends.
    platform->reply("POST", std::string{refresh_path}, 404);
    kick(*app);
    kick(*app);
    ASSERT_TRUE(support::wait_until([&] { return saved_op("o1").phase == refresh_store::Phase::unsupported; }));
    // The phase is saved before the task ends, so the requests are counted only once the task is
    // gone; a second pass from the second kick would show up as an extra request.
    ASSERT_TRUE(support::wait_until([&] { return !refresh().task_running("o1"); }));
    const auto requests = refresh_requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto body = nlohmann::ordered_json::parse(requests[0].body);
    EXPECT_EQ(body.at("action"), "prepare");
    EXPECT_EQ(body.at("operation"), "o1");
}


class ResumeTest : public RefreshFixture {};

TEST_F(ResumeTest, AnOperationWhoseSourceIsGoneAsksThePlatformFirst) {
    struct Case {
        std::vector<std::pair<int, std::string>> replies;  // status, then phase or empty for no body
        std::string phase;
        std::optional<std::string> detail;
        bool retried;
        std::vector<std::string> actions;
    };
    // An unanswered status or cancel leaves the operation recovering, to be retried. A standby
    // lease must be cancelled on the platform before the operation is closed, while a status that
    // already says cancelled needs no second request.
    const Case cases[] = {
        {{{503, ""}}, "recovering", "Checking the committed handoff before accepting more work.", true, {"status"}},
        {{{200, "standby"}, {503, ""}},
         "recovering",
         "Confirming the interrupted handoff before recovering saved input.",
         true,
         {"status", "cancel"}},
        {{{200, "standby"}, {200, "cancelled"}},
         "cancelled",
         "Recovering the interrupted source's saved input.",
         false,
         {"status", "cancel"}},
        {{{200, "cancelled"}}, "cancelled", std::nullopt, false, {"status"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = std::to_string(++n);
        SCOPED_TRACE(id);
        // No session called "gone" is ever added, so the pass finds no live source and has to rely
        // on the platform's record.
        const auto op = operation("o" + id, "gone", "t" + id, "switching");
        save({op});
        // The platform's request log grows across cases, so this mark separates the current case's
        // requests from earlier ones.
        const auto before = platform->requests().size();
        for (const auto& [status, phase] : c.replies)
            platform->reply("POST", std::string{refresh_path}, status, phase.empty() ? "" : record(op, phase));
        support::run_task(runtime(), run(*app, op));
        const auto now_op = saved_op(op.operation);
        EXPECT_EQ(now_op.phase.word(refresh_store::phase_words), c.phase);
        EXPECT_EQ(now_op.detail, c.detail);
        // A retried operation is due again 60 seconds on; a settled one has its retry time at 0.
        EXPECT_EQ(now_op.retry_at, c.retried ? now() + 60 : 0U);
        std::vector<std::string> actions;
        const auto requests = platform->requests();
        for (auto at = before; at < requests.size(); ++at)
            if (requests[at].path() == refresh_path)
                actions.push_back(nlohmann::ordered_json::parse(requests[at].body).at("action"));
        EXPECT_EQ(actions, c.actions);
    }
}

}  // namespace
}  // namespace corvane::agents::context_refresh
