// A lane session's inputs tied to their receipts: the final result a turn
// leaves, the ACK's record and the commit under the sign-in that confirmed
// it, the dispatch intent with its claim renewal on the manual clock, and a
// cancel before submission.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_state.h"
#include "agents/personal_jobs/inputs.h"
#include "agents/personal_jobs/lanes_fixture.h"
#include "agents/personal_jobs/renew.h"
#include "agents/personal_jobs/replies.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "support/display_environment.h"

namespace corvane::agents::personal_jobs::testing {
namespace {

using session::OwnerCompletion;
using session::TurnOrigin;

constexpr const char* renew_path = "/api/corvane/desktop/my-agent/renew";

OwnerCompletion turn(std::string outcome, std::string text, bool answered, std::optional<Json> response = {}) {
    // The word as given: one outside the table stays as it is.
    auto word = text::OpenWord<OwnerCompletion::Outcome>::of(outcome, session::owner_completion_outcome_words);
    return OwnerCompletion{.outcome = std::move(word), .text = local_secrets::scrubbed(text), .response = std::move(response),
                           .completed = answered};
}

TEST(FinalOf, StateTextAndUsageOfATurn) {
    struct Case {
        const char* name;
        OwnerCompletion completion;
        const char* state;
        std::string text;
        Json usage;
    };
    const Json unknown = {{"state", "unknown"}};
    const auto reported = [](int in, int out) {
        return Json{{"state", "reported"}, {"provider", "claude-agent"}, {"input_tokens", in},
                    {"output_tokens", out},  {"reference", "job-1"}};
    };
    // A two-byte character whose second byte would be the 8,193rd.
    const std::string split = std::string(8191, 'a') + "\xc3\xa9";
    const Json quota = {{"usage", {{"inputTokens", 10}}},
                        {"_meta", {{"quota", {{"token_count", {{"input_tokens", 3}, {"output_tokens", 2}}}}}}}};
    const Case cases[] = {
        {"answered", turn("completed", " done\n", true, Json::object()), "completed", "done", unknown},
        {"8,192 bytes stay whole", turn("completed", std::string(8192, 'a'), true), "completed",
         std::string(8192, 'a'), unknown},
        {"a character is not split", turn("completed", split, true), "completed", std::string(8191, 'a'), unknown},
        {"blank failure", turn("failed", " \n\t", true), "failed", "The engine did not complete this job.", unknown},
        {"another word fails", turn("refused", "", true), "failed", "The engine did not complete this job.", unknown},
        {"cancelled", turn("cancelled", "", true), "cancelled", "The engine confirmed cancellation.", unknown},
        {"lost", turn("interrupted_unknown", "", false), "interrupted_unknown",
         "The engine connection ended; prior effects are unknown.", unknown},
        {"refused before its turn", turn("not_dispatched", "no connection", false), "failed", "no connection",
         unknown},
        {"usage", turn("completed", "x", true, Json{{"usage", {{"inputTokens", 10}, {"output_tokens", 4}}}}),
         "completed", "x", reported(10, 4)},
        {"usage from the quota", turn("completed", "x", true, quota), "completed", "x", reported(3, 2)},
        {"no whole counts",
         turn("completed", "x", true, Json{{"usage", {{"inputTokens", -1}, {"outputTokens", 1.5}}}}), "completed",
         "x", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = final_of(c.completion, "claude-agent", "job-1");
        EXPECT_EQ(result.state.word(final_state_words), c.state);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.usage.dump(), c.usage.dump());
        EXPECT_TRUE(result.validate());
    }
}

// The hooks as the session's sink hands them over.
class LaneInputs : public LanesTest {
protected:
    void SetUp() override {
        LanesTest::SetUp();
        inbox_state().poll_gate.set_start([this] { ++polls_; });
    }
    static TurnOrigin origin_of(const Binding& attempt) { return TurnOrigin{TurnOrigin::OwnerInput{attempt.job}}; }
    static Json content() { return Json::array({{{"type", "text"}, {"text", "the job"}}}); }
    int polls_ = 0;
};

TEST_F(LaneInputs, AnAckCountsOnlyForTheSignInThatConfirmedIt) {
    const auto attempt = binding(1, "s-1");
    auto session = lane_session(proof(), "s-1");
    auto& sink = *session->sink;
    ASSERT_TRUE(store([&](Store& store) { return store.accept(attempt, "ask", "the job"); }));
    EXPECT_EQ(sink.accept_input("s-1", content(), TurnOrigin{}), std::unexpected(std::string{durable_only}));
    EXPECT_EQ(sink.accept_input("s-2", content(), origin_of(attempt)),
              std::unexpected(std::string{"This input has no matching private job receipt."}));
    EXPECT_EQ(sink.accept_input("s-1", content(), origin_of(attempt)), true);
    EXPECT_EQ(sink.accept_input("s-1", content(), origin_of(attempt)), true);  // the same attempt again

    bool sent = false;
    const session::CommitStep send = [&]() -> std::expected<void, std::string> {
        sent = true;
        return {};
    };
    const session::DispatchFacts facts{.outcome = session::DispatchFacts::Outcome::dispatched, .turn = std::nullopt};
    EXPECT_EQ(sink.dispatch_commit("s-1", origin_of(attempt), facts, send),
              std::unexpected(std::string{no_confirmed_ack}));

    auto confirmation = to_json(attempt);
    confirmation["state"] = "running";
    confirmation["policy"] = "ask";
    confirmation["prompt"] = "the acknowledged job";
    platform_.reply("POST", "/api/corvane/desktop/my-agent/ack", 200, envelope(confirmation));
    const auto acked = run(sink.owner_pre_dispatch("s-1", origin_of(attempt)));
    ASSERT_TRUE(acked) << acked.error().message;
    EXPECT_EQ(*acked, "the acknowledged job");
    EXPECT_EQ(bodies("/api/corvane/desktop/my-agent/ack"),
              (std::vector<Json>{{{"machine_uid", machine_uid}, {"binding", to_json(attempt)}}}));
    EXPECT_TRUE(receipts().at(0).acknowledged);
    EXPECT_EQ(receipts().at(0).prompt, "the acknowledged job");

    // Signed in anew between the ACK and the commit: nothing is sent.
    sign_in(owner, "t-new");
    EXPECT_EQ(sink.dispatch_commit("s-1", origin_of(attempt), facts, send),
              std::unexpected(std::string{"sign-in changed — reload Agents and try again"}));
    EXPECT_FALSE(sent);
    EXPECT_FALSE(receipts().at(0).dispatch_intent);
}

TEST_F(LaneInputs, TheDispatchIntentStartsARenewalThatEndsWithTheResult) {
    const auto attempt = binding(1, "s-1");
    auto session = lane_session(proof(), "s-1");
    auto& sink = *session->sink;
    ASSERT_TRUE(store([&](Store& store) { return store.accept(attempt, "ask", "the job"); }));
    ASSERT_EQ(sink.accept_input("s-1", content(), origin_of(attempt)), true);
    ASSERT_TRUE(store([&](Store& store) { return store.acknowledge(attempt, "ask", "the job"); }));
    session->inner.with([&](session::Inner& in) {
        in.queue.push_back(session::QueuedInput{.content = content(), .origin = origin_of(attempt)});
    });

    const session::DispatchFacts dispatched{.outcome = session::DispatchFacts::Outcome::dispatched, .turn = std::nullopt};
    ASSERT_TRUE(sink.input_receipt("s-1", origin_of(attempt), dispatched));
    EXPECT_TRUE(receipts().at(0).dispatch_intent);
    EXPECT_EQ(sink.input_receipt("s-1", origin_of(attempt), dispatched),
              std::unexpected(session::ReceiptError{
                  .sentence = "This private attempt was already dispatched or its policy changed."}));

    // The platform asks for the job's cancellation: its input leaves the queue.
    platform_.reply("POST", renew_path, 200, envelope({{"state", "cancel_requested"}}));
    ASSERT_TRUE(support::wait_until([&] { return clock_.sleepers() == 1; }));
    clock_.advance(renew_interval);
    ASSERT_TRUE(support::wait_until([&] { return sent(renew_path).size() == 1 && clock_.sleepers() == 1; }));
    EXPECT_EQ(bodies(renew_path).at(0),
              (Json{{"machine_uid", machine_uid}, {"binding", to_json(attempt)}, {"state", "running"}}));
    EXPECT_TRUE(session->inner.with([](const session::Inner& in) { return in.queue.empty(); }));

    // The turn's end stores the result and asks for the poll that posts it;
    // the renewal ends without another post.
    const OwnerCompletion done{
        .outcome = OwnerCompletion::Outcome::completed, .text = local_secrets::scrubbed("ok"), .response = Json(nullptr), .completed = true};
    EXPECT_EQ(sink.owner_completion(origin_of(attempt), done), std::nullopt);
    EXPECT_EQ(receipts().at(0).final_result->state, FinalState::completed);
    EXPECT_EQ(polls_, 1);
    clock_.advance(renew_interval);
    ASSERT_TRUE(support::wait_until([&] { return clock_.sleepers() == 0; }));
    EXPECT_EQ(sent(renew_path).size(), 1u);
}

TEST_F(LaneInputs, AnAttemptGivenUpBeforeSubmissionStaysCancelled) {
    const auto attempt = binding(1, "s-1");
    auto session = lane_session(proof(), "s-1");
    auto& sink = *session->sink;
    ASSERT_TRUE(store([&](Store& store) { return store.accept(attempt, "ask", "the job"); }));
    ASSERT_EQ(sink.accept_input("s-1", content(), origin_of(attempt)), true);
    const session::DispatchFacts cancelled{.outcome = session::DispatchFacts::Outcome::cancelled, .turn = std::nullopt};
    ASSERT_TRUE(sink.input_receipt("s-1", origin_of(attempt), cancelled));
    const OwnerCompletion late{
        .outcome = OwnerCompletion::Outcome::failed, .text = local_secrets::scrubbed("late"), .response = Json(nullptr), .completed = true};
    EXPECT_EQ(sink.owner_completion(origin_of(attempt), late), std::nullopt);
    const auto result = receipts().at(0).final_result;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, FinalState::cancelled);
    EXPECT_EQ(result->text, "Cancelled before engine submission.");
    // A repeated delivery of an ended attempt is dropped.
    EXPECT_EQ(sink.accept_input("s-1", content(), origin_of(attempt)), false);
}

// A session that holds as many jobs as it may takes no new one, and says
// so to the pass, which then gives the job a fresh session.
TEST_F(LaneInputs, AFullSessionTakesNoNewJob) {
    const auto lane = proof();
    Inputs inputs{2};
    const Final done{.state = FinalState::failed, .text = "done", .usage = Json{{"state", "unknown"}}};
    for (int n = 1; n <= 3; ++n) {
        const auto attempt = binding(n, "s-1");
        ASSERT_TRUE(store([&](Store& store) { return store.accept(attempt, "ask", "the job"); }));
        const auto accepted = inputs.accept(*app_, lane, "s-1", origin_of(attempt));
        if (n < 3) {
            EXPECT_EQ(accepted, true);
            EXPECT_TRUE(inputs.accepts_attempt(attempt));
        } else {
            EXPECT_EQ(accepted, std::unexpected(std::string{"Start a fresh private lane to accept more jobs."}));
            EXPECT_FALSE(inputs.accepts_attempt(attempt));
        }
        // Finished, so that the lane takes its next job.
        ASSERT_TRUE(store([&](Store& store) { return store.finish(attempt, done); }));
    }
    EXPECT_TRUE(inputs.accepts_attempt(binding(1, "s-1")));
    auto other = binding(1, "s-1");
    other.attempt = attempt_id(9);
    EXPECT_FALSE(inputs.accepts_attempt(other));
}

}  // namespace
}  // namespace corvane::agents::personal_jobs::testing
