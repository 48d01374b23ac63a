// Plans carried out in the program assembled through its setup: the fake
// platform takes the results, the extension's stand-in on the published MCP
// SDK runs the tools of an account connected here, and the account's plan
// ledger answers a plan seen before without running it again.

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gmail_raw.h"
#include "agents/google/extension.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/state/state.h"
#include "rt/random_id.h"
#include "support/core.h"
#include "support/failing_ops.h"
#include "watch_program.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";

constexpr std::string_view message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\nSee you.\r\n";

class PlansRun : public fixture::WatchProgram {
protected:
    void run(const Json& plans, const std::string& account) {
        finish(run_plans(plans_of(&plans, account), app(), account, context(), fixture::owner));
    }
    void run(const Json& plans) { run(plans, local_); }
    [[nodiscard]] std::vector<std::string> results() const { return bodies(result_target); }
    // Keys in extra replace the defaults, so an account given there displaces local_. No kind is
    // set, so a plan built from an empty object is refused as bad_args.
    [[nodiscard]] Json plan(std::uint64_t id, Json extra) const {
        Json out{{"id", id}, {"account", local_}, {"message_ids", {"m1"}}};
        for (auto& [key, value] : extra.items()) out[key] = value;
        return out;
    }
    [[nodiscard]] std::filesystem::path ledger() const { return *plans_file(data_, local_); }
    // The tools of a reply to m1.
    void answer_replies() {
        // One gmail_get answer serves both reads a reply makes: the sender comes from raw in the
        // first, the subject from subject in the second.
        scenario_.set(Json{{"tools",
                            {{"gmail_get",
                              {{"id", "m1"},
                               {"threadId", "t1"},
                               {"labelIds", {"INBOX"}},
                               {"raw", support::gmail_raw(message)},
                               {"subject", "Lunch"}}},
                             {"gmail_createDraft", {{"id", "d1"}}},
                             {"gmail_sendDraft", {{"id", "s1"}}}}}});
    }
};

TEST_F(PlansRun, RefusedPlansAreToldWithoutStartingTheExtension) {
    const auto stranger = rt::random_hex();
    // Plan 1 names another account and plan 2 has no kind, so both are told bad_args. The third
    // has id 0, which plans_of drops, so three plans give two bodies.
    run(Json::array({plan(1, {{"kind", "archive"}, {"account", stranger}}), plan(2, Json::object()),
                     Json{{"id", 0}, {"kind", "archive"}}}));
    EXPECT_EQ(results(), (std::vector<std::string>{R"({"id":1,"ok":false,"error":"bad_args","machine_uid":"uid-1"})",
                                                   R"({"id":2,"ok":false,"error":"bad_args","machine_uid":"uid-1"})"}));
    EXPECT_TRUE(scenario_.starts().empty());
    // Refusals are not entered in the ledger, so a batch of nothing else leaves no file.
    EXPECT_FALSE(std::filesystem::exists(ledger()));
}

TEST_F(PlansRun, AReplyIsSentOnceAndAnsweredFromTheLedgerAfter) {
    answer_replies();
    // Plan 6 reads well but names a system label, which is found only when it is carried out. It
    // sits between two plans that succeed, so one failure must not end the batch.
    const auto plans = Json::array({plan(5, {{"kind", "reply"}, {"thread_id", "t1"}, {"text", "Yes"}}),
                                    plan(6, {{"kind", "label"}, {"label", "inbox"}}),
                                    plan(7, {{"kind", "archive"}})});
    run(plans);
    // Plans run in order: four calls for the reply, none for the label, one for the archive.
    const std::vector<std::string> calls = {
        R"(gmail_get {"messageId":"m1","format":"raw"})",
        R"(gmail_get {"messageId":"m1","format":"metadata"})",
        R"(gmail_createDraft {"to":["ann@example.org"],"subject":"Re: Lunch","body":"Yes","threadId":"t1"})",
        R"(gmail_sendDraft {"draftId":"d1"})",
        R"(gmail_batchModify {"messageIds":["m1"],"removeLabelIds":["INBOX"]})",
    };
    EXPECT_EQ(tools(), calls);
    const std::vector<std::string> told = {R"({"id":5,"ok":true,"machine_uid":"uid-1"})",
                                           R"({"id":6,"ok":false,"error":"system_label","machine_uid":"uid-1"})",
                                           R"({"id":7,"ok":true,"machine_uid":"uid-1"})"};
    EXPECT_EQ(results(), told);
    const auto starts = scenario_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["WORKSPACE_FEATURE_OVERRIDES"], *google::overrides_on("gmail.write"));
    struct stat info {};
    ASSERT_EQ(::stat(ledger().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(support::read_file(ledger()).starts_with(R"({"version":1,"plans":[{"id":5,)"));

    // The same plans again: answered as before, nothing started or sent.
    run(plans);
    EXPECT_EQ(tools(), calls);
    EXPECT_EQ(scenario_.starts().size(), 1u);
    // The second run posts all three bodies again, the failure of plan 6 included: six bodies in
    // all, while calls and starts stay as they were.
    auto twice = told;
    twice.insert(twice.end(), told.begin(), told.end());
    EXPECT_EQ(results(), twice);
}

TEST_F(PlansRun, TwoRunsHandedTheSamePlanAtOnceSendOneReply) {
    // The poll's plans and the drain's may come at the same time.
    answer_replies();
    const Json plans = Json::array({plan(5, {{"kind", "reply"}, {"thread_id", "t1"}, {"text", "Yes"}})});
    auto& runtime = app().state<rt::Runtime>();
    auto first = support::start(runtime, run_plans(plans_of(&plans, local_), app(), local_, context(), fixture::owner));
    auto second = support::start(runtime, run_plans(plans_of(&plans, local_), app(), local_, context(), fixture::owner));
    const auto ready = [](auto& done) { return done.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(support::pump_until([&] { return ready(first) && ready(second); }, fixture::task_limit));
    const auto calls = tools();
    EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& call) { return call.starts_with("gmail_sendDraft "); }),
              1);
    // Both runs post a result for id 5 though only one sent the reply. The bodies are equal, so
    // the check holds whichever run finishes first.
    EXPECT_EQ(results(), (std::vector<std::string>{R"({"id":5,"ok":true,"machine_uid":"uid-1"})",
                                                   R"({"id":5,"ok":true,"machine_uid":"uid-1"})"}));
}

TEST_F(PlansRun, APlanCutOffWhileRunningIsNeverRunAgain) {
    PlanLedger marked;
    // A running mark without a result is what stays on disk when the program stops partway through
    // a plan. The archive may or may not have happened, so the plan is told as interrupted_unknown
    // and not tried again.
    marked.mark_running(9, 1);
    ASSERT_TRUE(save_plans(ledger(), marked, 1).has_value());
    run(Json::array({plan(9, {{"kind", "archive"}})}));
    EXPECT_EQ(results(),
              std::vector<std::string>{R"({"id":9,"ok":false,"error":"interrupted_unknown","machine_uid":"uid-1"})"});
    EXPECT_TRUE(scenario_.starts().empty());
    const auto stored = read_plans(ledger());
    ASSERT_TRUE(stored && stored->find(9) && stored->find(9)->result);
    EXPECT_EQ(*stored->find(9)->result, failed("interrupted_unknown"));

    // A ledger that cannot be read runs nothing; only refusals are told.
    support::write_file(ledger(), "{");
    run(Json::array({plan(10, {{"kind", "archive"}}), plan(11, Json::object())}));
    // One body is from the run before and one is for plan 11. Plan 10 is well formed but gets
    // neither a run nor a result, since without the ledger nothing tells whether it ran before.
    EXPECT_EQ(results().size(), 2u);
    EXPECT_EQ(results().back(), R"({"id":11,"ok":false,"error":"bad_args","machine_uid":"uid-1"})");
    EXPECT_TRUE(scenario_.starts().empty());
}

// A mark whose save failed does not stay, on disk either when only the
// folder's flush failed: the plan never ran, so handed out again it runs.
TEST_F(PlansRun, APlanWhoseMarkWasNotSavedRunsWhenHandedOutAgain) {
    using Step = support::FailingWrites::Step;
    for (const auto step : {Step::rename, Step::flush_folder}) {
        SCOPED_TRACE(step == Step::rename ? "rename" : "folder flush");
        // Each round starts without a ledger; otherwise the second would answer ids 3 and 4 from
        // the first round's results.
        std::filesystem::remove(ledger());
        const auto told = results().size();
        support::FailingWrites failing{ledger().filename().string(), step};
        // The state keeps a bare pointer to a local of this round, so it must be null again before
        // that local goes, and before the second run, whose saves have to succeed.
        app().state<WatchState>().ops = &failing;
        const auto plans = Json::array({plan(3, {{"kind", "archive"}}), plan(4, {{"kind", "mark_read"}})});
        run(plans);
        app().state<WatchState>().ops = nullptr;
        EXPECT_EQ(failing.failed(), 1u);
        EXPECT_EQ(results().size(), told);
        run(plans);
        const auto all = results();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(told), all.end()),
                  (std::vector<std::string>{R"({"id":3,"ok":true,"machine_uid":"uid-1"})",
                                            R"({"id":4,"ok":true,"machine_uid":"uid-1"})"}));
    }
    const std::string archived = R"(gmail_batchModify {"messageIds":["m1"],"removeLabelIds":["INBOX"]})";
    // Two rounds of two runs make only two archive calls, so the runs whose save failed made none.
    // Marking as read removes UNREAD and is not counted.
    EXPECT_EQ(std::ranges::count(tools(), archived), 2);
}

TEST_F(PlansRun, ARunThatCannotStartFailsEveryPlanWithItsWord) {
    // An account not connected here is no one's: the run refuses it whole.
    const auto stranger = rt::random_hex();
    // Plan 4 has no kind and would be bad_args on its own, but a run refused whole gives its own
    // word, not_owner, to both plans.
    Json plans = Json::array({Json{{"id", 3}, {"account", stranger}, {"message_ids", {"m1"}}, {"kind", "archive"}},
                              Json{{"id", 4}, {"account", stranger}, {"message_ids", {"m1"}}}});
    run(plans, stranger);
    EXPECT_EQ(results(), (std::vector<std::string>{R"({"id":3,"ok":false,"error":"not_owner","machine_uid":"uid-1"})",
                                                   R"({"id":4,"ok":false,"error":"not_owner","machine_uid":"uid-1"})"}));
    EXPECT_TRUE(scenario_.starts().empty());
}

}  // namespace
}  // namespace corvane::agents::watch
