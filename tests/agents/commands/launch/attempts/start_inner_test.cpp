// One start attempt with its store check, its one reload without the saved
// conversation and its capacity retries, over scripted attempts.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/attempts/start_inner.h"
#include "agents/commands/launch/attempts/scripted_attempts.h"
#include "support/recording_start_notes.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;

// Runs the real retry logic over attempts that only record their seed and give the next scripted
// result. The length of seeds is therefore the number of attempts made.
class StartInner : public ::testing::Test {
protected:
    // Starts from the case with the most to lose, an agent with a saved conversation. Tests remove
    // or replace what they do not need.
    StartInner() {
        request.anchor.kind = session::SessionAnchor::Agent{.group = 1, .agent = 2};
        request.engine = "claude-agent";
        seed.continue_from = session::ContinueFrom{.sid = "old", .acp_session_id = "acp-1", .detail = std::nullopt};
    }

    AttemptResult run() {
        Attempt once = [this](StartRequest, StartSeed s) {
            // Recorded when the attempt is called, before its result is awaited, so a failing
            // attempt is counted too. The script is a member and outlives the coroutine that
            // refers to it.
            seeds.push_back(std::move(s));
            return testing::next_scripted(script);
        };
        return support::run_task(runtime, run_start_inner(request, seed, &store, std::move(once)));
    }

    // A candidate failure of a session that ran on a model of `source`.
    static session::SessionSummary on_model(std::string source) {
        session::SessionSummary summary;
        // The source stored here is what the retry decision turns on: "capacity" allows another
        // model, "mapping" does not.
        summary.runtime_selection = nlohmann::ordered_json{{"source", std::move(source)}};
        return summary;
    }
    static AttemptResult failed_on(std::string source) {
        return std::unexpected(StartFailure::candidate("quota").with_summary(on_model(std::move(source))));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    StartRequest request;
    StartSeed seed;
    support::RecordingStartNotes store;
    std::deque<AttemptResult> script;
    std::vector<StartSeed> seeds;
};

TEST_F(StartInner, ABrokenInputStoreRefusesAnAgentStartBeforeAnyAttempt) {
    store.store = std::unexpected(std::string{"The saved input queue cannot be written."});
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "The saved input queue cannot be written.");
    EXPECT_EQ(result.error().kind(), FailureKind::plain);
    EXPECT_TRUE(seeds.empty());

    // The store is still broken, yet this start reaches its attempt and returns the scripted
    // failure.
    request.anchor.kind = session::SessionAnchor::Discuss{};
    script = {std::unexpected(StartFailure{"later"})};
    EXPECT_EQ(run().error().text(), "later") << "only an agent's start depends on the store";
}

TEST_F(StartInner, AConversationThatDidNotLoadIsStartedOnceMoreWithoutIt) {
    // Both tries fail in the same way but with different texts, so the result shows that the
    // second failure is the one returned.
    script = {std::unexpected(StartFailure{FailureKind::load, "could not load"}),
              std::unexpected(StartFailure{FailureKind::load, "could not load again"})};
    const auto result = run();
    EXPECT_EQ(result.error().text(), "could not load again");
    ASSERT_EQ(seeds.size(), 2u) << "no third try";
    EXPECT_EQ(seeds[0].continue_from->acp_session_id, "acp-1");
    EXPECT_FALSE(seeds[1].continue_from->acp_session_id);
    EXPECT_EQ(seeds[1].continue_from->detail, reload_note);
}

// The reload works by dropping the saved conversation. With none to drop, a second try would be
// the same as the first, so the failure is returned after one attempt.
TEST_F(StartInner, WithoutAContinuationALoadFailureStands) {
    seed.continue_from.reset();
    script = {std::unexpected(StartFailure{FailureKind::load, "could not load"})};
    EXPECT_EQ(run().error().kind(), FailureKind::load);
    EXPECT_EQ(seeds.size(), 1u);
}

TEST_F(StartInner, ACapacityModelThatFailsMovesToTheNextOneFourTimesAtMost) {
    // Six failures are scripted but five are used, the first attempt and four retries. The one
    // left over shows that the limit ended the loop and not the end of the script.
    for (int i = 0; i < 6; ++i) script.push_back(failed_on("capacity"));
    const auto result = run();
    ASSERT_FALSE(result);
    ASSERT_EQ(seeds.size(), 5u);
    // The seed tells an attempt how many capacity models have failed before it, from 0 on the
    // first to 4 on the last.
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(seeds[i].capacity_retries, i);
    EXPECT_EQ(seeds[0].continue_from->acp_session_id, "acp-1");
    // The next model cannot resume the conversation of the one before, so its id goes, while the
    // sid still names the session being continued.
    EXPECT_FALSE(seeds[1].continue_from->acp_session_id);
    EXPECT_EQ(seeds[1].continue_from->sid, "old");
}

// Both conditions are needed. The rows lack the capacity source, the summary, and the candidate
// kind in turn, and each ends after one attempt.
TEST_F(StartInner, OnlyACandidateFailureOnACapacityModelIsRetried) {
    const std::vector<std::pair<const char*, AttemptResult>> cases = {
        {"mapping source", failed_on("mapping")},
        {"no summary", std::unexpected(StartFailure::candidate("quota"))},
        {"plain failure", std::unexpected(StartFailure{"nope"}.with_summary(on_model("capacity")))},
    };
    for (const auto& [name, failure] : cases) {
        SCOPED_TRACE(name);
        seeds.clear();
        // The second entry is there to be taken by a wrong retry, which would then show as two
        // seeds. Assigning the whole script also removes what the previous row left.
        script = {failure, failed_on("capacity")};
        EXPECT_FALSE(run());
        EXPECT_EQ(seeds.size(), 1u);
    }
}

TEST_F(StartInner, ARetryOnTheNextCapacityModelCanSucceed) {
    session::SessionSummary started;
    started.sid = "s2";
    script = {failed_on("capacity"), started};
    const auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sid, "s2");
    EXPECT_EQ(seeds.back().capacity_retries, 1u);
}

}  // namespace
}  // namespace corvane::agents::commands
