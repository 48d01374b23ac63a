// Sort batches in the program assembled through its setup: the platform's
// sort and its answers, its 404 that moves every later batch here, and a
// local sort's model run that cannot start or finds the plan used up.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "agents/engines/readiness.h"
#include "agents/google/gemini_use/gemini_use.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/state/state.h"
#include "fake_gemini.h"
#include "watch_program.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// Each test runs sort_batch to its end inside the assembled program and compares the returned
// outcome and plans with what the fake platform recorded. A batch with server set goes to the sort
// address first. A 404 there raises a flag, and later batches then use a model run on this
// computer, whose verdicts are posted to the triage address. The flag, the log buffer and the
// recorded requests carry over between calls in one test, so the order of calls matters and
// request counts add up.
constexpr std::string_view sort_target = "/api/corvane/desktop/google/watch/sort";
constexpr std::string_view triage_target = "/api/corvane/desktop/google/watch/triage";

class SortRun : public fixture::WatchProgram {
protected:
    // The account and owner are fixed, so a test varies only the settings and the rows. The rows
    // are moved onward, so each call gets a fresh list from rows().
    SortResult sort(const Triage& triage, std::vector<Json> rows) {
        return finish(sort_batch(triage, app(), local_, context(), std::move(rows), fixture::owner));
    }
    // The body's own status follows the HTTP code: 200 gives true, 404 and 500 give false, and
    // data is sent either way. A later call takes over from the earlier answer.
    void answer_sort(int status, const Json& data) {
        platform_.reply("POST", std::string{sort_target}, status,
                        Json{{"status", status == 200}, {"data", data}}.dump());
    }
    // Taking the log empties it, so lines of other levels are dropped too, and a second call sees
    // only what was logged since the first.
    std::vector<std::string> lines(log::Level level) {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == level && line.message.starts_with("google watch: ")) out.push_back(line.message);
        return out;
    }
    // Promotions: the platform sort reads no bodies for them.
    static std::vector<Json> rows() {
        return {Json{{"id", "m1"}, {"labels", {"CATEGORY_PROMOTIONS"}}},
                Json{{"id", "m2"}, {"labels", {"CATEGORY_PROMOTIONS"}}}};
    }
    // A Gemini tool that answers every job with `response` as its text.
    void install_gemini(const Json& response) { fixture::install_gemini(app(), home_.path(), response); }
    std::size_t sent_count() const { return sent(triage_target).size(); }
    // The words are not blank, so a batch that falls back to this computer passes the no_words
    // check and gets as far as the model run.
    const Triage server_{.words = "sort it", .server = true};
};

TEST_F(SortRun, ThePlatformTakesTheRowsItAccepts) {
    // An accepted count of 0 still means the platform took the batch: the outcome names both ids
    // sent, not a number of them taken from the count.
    answer_sort(200, Json{{"accepted", 0}, {"plans", Json::array()}});
    const auto taken = sort(server_, rows());
    EXPECT_EQ(taken.outcome, (Sorted{Accepted{{"m1", "m2"}}}));
    EXPECT_TRUE(taken.plans.empty());
    const auto sent = bodies(sort_target);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Json::parse(sent[0]);
    EXPECT_EQ(body["machine_uid"], "uid-1");
    EXPECT_EQ(body["account"], local_);
    EXPECT_EQ(body["rows"].size(), 2u);
    // Sorting promotions needs no message body, so the extension is never started.
    EXPECT_TRUE(scenario_.starts().empty());
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{fmt::format("google watch: account {} sent 2 message(s) to Corvane to sort", local_)});

    const Json plans = Json::array({Json{{"id", 4}, {"kind", "archive"}, {"account", local_}, {"message_ids", {"m1"}}}});
    // A negative, a fractional and a textual count are each unusable, although the HTTP code is
    // 200 and the body's status is true.
    for (const auto& accepted : {Json(-1), Json(2.5), Json("3")}) {
        SCOPED_TRACE(accepted.dump());
        answer_sort(200, Json{{"accepted", accepted}, {"plans", plans}});
        const auto refused = sort(server_, rows());
        EXPECT_EQ(refused.outcome, Sorted{Failed{"refused"}});
        // Plans in a refused reply are still handed back, so a caller has to look at them even
        // when the outcome is a failure.
        ASSERT_EQ(refused.plans.size(), 1u);
        EXPECT_EQ(refused.plans[0].id, 4u);
    }
    answer_sort(500, Json::object());
    EXPECT_EQ(sort(server_, rows()).outcome, Sorted{Failed{"refused"}});
    // Only the reply's status says the platform has no sort, never words in its body.
    platform_.reply("POST", std::string{sort_target}, 500,
                    Json{{"status", false}, {"error", "no route (HTTP 404 Not Found)"}}.dump());
    EXPECT_EQ(sort(server_, rows()).outcome, Sorted{Failed{"refused"}});
    // None of the failures above may raise this flag, because it would move every later batch to
    // this computer.
    EXPECT_FALSE(sort_unsupported().load());
}

TEST_F(SortRun, After404EveryBatchIsSortedHere) {
    answer_sort(404, Json::object());
    // Here, this computer has no Gemini signed in, so the model run cannot start.
    EXPECT_EQ(sort(server_, rows()).outcome, Sorted{Failed{"not_signed_in"}});
    EXPECT_TRUE(sort_unsupported().load());
    EXPECT_EQ(lines(log::Level::warn),
              std::vector<std::string>{"google watch: Corvane does not sort mail itself yet; this computer sorts it "
                                       "until the app restarts"});
    // Blank words end a local sort before any model is looked for, hence no_words here and not
    // not_signed_in, although server is set.
    EXPECT_EQ(sort(Triage{.words = " ", .server = true}, rows()).outcome, Sorted{Failed{"no_words"}});
    // Three things could have reached the sort address, but only the first batch did: once the
    // flag is up, the platform is not asked again.
    EXPECT_EQ(sent(sort_target).size(), 1u);
    EXPECT_TRUE(lines(log::Level::warn).empty());
}

TEST_F(SortRun, AfterA404TheVerdictsOfAModelRunHereGoToThePlatform) {
    answer_sort(404, Json::object());
    // The model answers for m2 and for an id that is not in the batch, and leaves m1 out. Only m2
    // can count, so the outcome and the posted rows below hold that one message.
    install_gemini(Json{{"rows",
                         {{{"id", "m2"}, {"kind", "receipt"}, {"needs_you", false}, {"urgent", false}, {"line", "Paid"},
                           {"due_words", ""}, {"due_date", ""}, {"group", "Shop"}, {"want_body", false}},
                          {{"id", "other"}, {"kind", "person"}}}}});
    const Json plans = Json::array({Json{{"id", 3}, {"kind", "archive"}, {"account", local_}, {"message_ids", {"m2"}}}});
    platform_.reply("POST", std::string{triage_target}, 200,
                    Json{{"status", true}, {"data", {{"accepted", 1}, {"plans", plans}}}}.dump());
    const auto sorted = sort(server_, rows());
    EXPECT_EQ(sorted.outcome, (Sorted{Accepted{{"m2"}}}));
    ASSERT_EQ(sorted.plans.size(), 1u);
    // An archive plan arrives as a kind and message ids and is read into a label change: m2 loses
    // INBOX.
    EXPECT_EQ(sorted.plans[0].action, (std::expected<Action, std::string>{Modify{.ids = {"m2"}, .remove = {"INBOX"}}}));
    const auto sent = bodies(triage_target);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Json::parse(sent[0]);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(body["by"].dump(), R"({"model":"gemini-3.8-flash","effort":"low"})");
    EXPECT_EQ(body["account"], local_);
    ASSERT_EQ(body["rows"].size(), 1u);  // m1 got no verdict
    EXPECT_EQ(body["rows"][0]["id"], "m2");
    EXPECT_EQ(body["rows"][0]["kind"], "receipt");
    // want_body is part of the model's answer only and is left out of the row before posting.
    EXPECT_FALSE(body["rows"][0].contains("want_body"));
    const auto runs = gemini_use::load_runs(gemini_use::runs_file(data_));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].purpose, "sort");
    EXPECT_EQ(runs[0].owner, fixture::owner);

    // A run that ends without a single verdict fails the batch and posts nothing, so the triage
    // count stays at the 1 from the batch before.
    install_gemini(Json{{"rows", Json::array()}});
    EXPECT_EQ(sort(server_, rows()).outcome, Sorted{Failed{"no_verdict"}});
    EXPECT_EQ(sent_count(), 1u);
}

TEST_F(SortRun, AUsedUpPlanHoldsTheBatchUntilThePauseEnds) {
    // With no pause on disk there is no end time to give, so the answer is a plain quota failure
    // and not a Quota.
    EXPECT_EQ(quota_wait(app()), Sorted{Failed{"quota"}});
    const auto now = unix_now(app());
    gemini_use::exhausted(gemini_use::quota_file(data_), gemini_use::Exhausted{.resets_in = 600, .words = "w"}, now);
    const auto held = quota_wait(app());
    ASSERT_TRUE(std::holds_alternative<Quota>(held));
    // The wait may end later than the stated reset, but never before it: 600 seconds from now is
    // the lower bound.
    EXPECT_GE(std::get<Quota>(held).until, now + 600);
    // A local sort meets the pause before its model runs.
    EXPECT_EQ(sort(Triage{.words = "w"}, rows()).outcome, held);
}

}  // namespace
}  // namespace corvane::agents::watch
