// The reclaim pass against real worktrees and the fake platform's answer
// to which tasks are finished, under the real sign-in.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/disk/reclaim/pass.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::reclaim {
namespace {

using Json = nlohmann::ordered_json;

// Used both to register the platform's replies and to pick the matching requests out of its
// record.
constexpr std::string_view standing_path = "/api/corvane/desktop/worktrees/standing";
constexpr std::uint64_t day = 86'400;

// Keys must be whole numbers: a plus sign and leading zeros are accepted, while a minus sign,
// letters, a space or an empty key drops the item. The twenty-digit key is 2^64, one more than 64
// bits hold, and is dropped too. Only JSON true and false count as answers; null, "true", 1 and {}
// become unknown.
TEST(StandingReply, ReadsItemsWithOrWithoutTheEnvelope) {
    const auto envelope = parse_standing(Json::parse(R"({"status":true,"data":{"items":{"12":true,"13":false,"14":null,
        "+15":true,"0016":true,"-17":true,"18a":true,"":true," 19":true,"18446744073709551616":true,
        "20":"true","21":1,"22":{}}}})"));
    EXPECT_EQ(envelope, (StandingMap{{12, Standing::finished}, {13, Standing::not_finished}, {14, Standing::unknown},
                                     {15, Standing::finished}, {16, Standing::finished}, {20, Standing::unknown},
                                     {21, Standing::unknown}, {22, Standing::unknown}}));
    EXPECT_EQ(parse_standing(Json::parse(R"({"items":{"12":true}})")), (StandingMap{{12, Standing::finished}}));
    // Items given as an array, or not given at all, yield an empty map rather than an error.
    EXPECT_TRUE(parse_standing(Json::parse(R"({"data":{"items":[12]}})")).empty());
    EXPECT_TRUE(parse_standing(Json::parse(R"({"data":{}})")).empty());
    // Both keys mean task 7 and the later one in the document wins. The ordered JSON type matters
    // here, since sorted keys would put "007" first.
    EXPECT_EQ(parse_standing(Json::parse(R"({"items":{"7":false,"007":true}})")), (StandingMap{{7, Standing::finished}}));
}

// Sets up a signed-in app, a fake platform and a git repository with three linked worktrees, so
// that a pass can run from reading the worktrees to asking about tasks and removing folders.
class ReclaimPass : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        logs.clear();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Registered first, because the sign-in client, the auth state and the machine state below
        // are all built on this runtime.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(), auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                                       .store = [] { return auth::CredsStore::file; }});
        auto& auth = app->state<auth::AuthState>();
        // This token is the one expected in the Authorization header of the first request.
        auth::set_session(auth, auth::Session{.token = "tok", .user = {{"id", 7}}});
        // Gives the refresh after a refused request something to work with. The stored address
        // matches the fake platform's.
        ASSERT_TRUE(auth::write_stored(auth.creds(), auth::StoredCreds{.refresh_token = "r1", .api_base = platform.origin(), .email = {}}));
        app->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});

        // The worktrees need a commit to start from, so this comes before they are added.
        repo.commit("first", {{"a.txt", "a"}});
        // The number before the dash is the task number. These names give tasks 12, 13 and 14, in
        // the order the request lists them.
        for (const auto* name : {"12-a", "13-b", "14-c"}) worktrees.push_back(repo.add_worktree(name, std::string{"agent/"} + name));
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    // Tests set their clock from the latest touch, not from the real time. Adding two days to it
    // makes every worktree at least two days idle, however long the setup took.
    std::uint64_t newest() {
        std::uint64_t latest = 0;
        for (const auto& w : read_all({repo.path()})) latest = std::max(latest, w.last_touched);
        return latest;
    }
    // The platform also records other calls, such as the token refresh, and those must not count
    // as questions about tasks.
    std::vector<support::RecordedRequest> asked() {
        std::vector<support::RecordedRequest> found;
        for (auto& r : platform.requests())
            if (r.path() == standing_path) found.push_back(r);
        return found;
    }
    // True only when the exact line was logged once. It takes the captured lines, so look at
    // everything needed from one pass in a single call.
    bool logged(std::string_view line) {
        const auto lines = logs.take_messages();
        return std::count(lines.begin(), lines.end(), line) == 1;
    }

    support::TempDir config{"corvane-reclaim"};
    support::GitRepo repo;
    // Built from repo, so it must stay declared after it: members are initialised in the order
    // they are declared.
    support::ScopedEnv env{"HOME", repo.root().string()};
    support::FakePlatform platform;
    support::LogCapture& logs = support::LogCapture::install();
    std::unique_ptr<framework::App> app;
    std::vector<std::filesystem::path> worktrees;

    // A pass with listings of its own, read with the real lsof.
    housekeeping::Tally pass(std::uint64_t now, bool dry_run, bool release_app) {
        sweep::PassListings listings;
        return run(*app, {repo.path()}, {}, now, dry_run, release_app, listings);
    }
};

TEST_F(ReclaimPass, AFinishedTaskGoesAfterADayAndTheRestWaitForTheWeek) {
    platform.reply("POST", std::string{standing_path}, 200, R"({"status":true,"data":{"items":{"12":true,"13":false,"14":null}}})");
    // The pass runs here as a non-release build, where worktree removal is off unless this
    // variable is 1.
    support::ScopedEnv on{"REDEZIDID_RECLAIM_WORKTREES", "1"};
    // Two days is past the one-day rule for finished tasks but short of the week. Task 12
    // therefore goes, while false for 13 and null for 14 both leave the worktree waiting.
    const auto tally = pass(newest() + 2 * day, false, false);
    EXPECT_EQ(tally.removed, 1u);
    EXPECT_FALSE(std::filesystem::exists(worktrees[0]));
    EXPECT_TRUE(std::filesystem::exists(worktrees[1]));
    EXPECT_TRUE(std::filesystem::exists(worktrees[2]));
    const auto requests = asked();
    ASSERT_EQ(requests.size(), 1u);
    // All three tasks are asked about in one request, together with the machine id given in SetUp.
    EXPECT_EQ(requests[0].body, R"({"machine_uid":"m-1","items":[12,13,14]})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

TEST_F(ReclaimPass, RefusedTwiceLogsOnceAndOnlyTheWeekRuleRemains) {
    // The first refusal leads to a token refresh and a second try with tok2. That is refused as
    // well, and the pass gives up without a third request.
    platform.reply("POST", std::string{standing_path}, 401);
    platform.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok2"}})");
    platform.reply("POST", std::string{standing_path}, 401);
    support::ScopedEnv on{"REDEZIDID_RECLAIM_WORKTREES", "1"};
    const auto tally = pass(newest() + 2 * day, false, false);
    // With no answer, no task counts as finished, and two days is too short for the week rule, so
    // nothing is touched.
    EXPECT_EQ(tally, housekeeping::Tally{});
    const auto requests = asked();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok2");
    EXPECT_TRUE(logged("agents: worktree cleanup could not ask which tasks are finished (HTTP 401); no worktree goes as "
                       "finished this pass"));
}

TEST_F(ReclaimPass, ADryRunOrASwitchedOffPassOnlySaysWhatItWouldDo) {
    // An untracked file makes task 13 unsaved work. It leaves two of the three worktrees to be
    // named in the "would remove" line.
    support::write_file(worktrees[1] / "notes.md", "mine");
    struct Case {
        std::optional<std::string> value;
        bool dry_run;
        bool release_app;
        std::string mode;
    };
    // Spaces around 0 are ignored, so it still reads as off. The text "true" does not switch the
    // pass on, and a non-release build then stays off.
    const Case cases[] = {{std::nullopt, true, true, "dry run"},
                          {" 0 ", false, true, "off by REDEZIDID_RECLAIM_WORKTREES=0"},
                          {"true", false, false, "off on this build"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        support::ScopedEnv set{"REDEZIDID_RECLAIM_WORKTREES", c.value};
        // Eight days puts every worktree past the week rule. The tally stays empty even so,
        // because what would go is only logged.
        EXPECT_EQ(pass(newest() + 8 * day, c.dry_run, c.release_app), housekeeping::Tally{});
        // Taken anew for each case, so a line left over from the case before would not be counted
        // again.
        const auto lines = logs.take_messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "agents: worktree cleanup kept a worktree with unsaved changes (task 13)"), 1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                      return line.starts_with(fmt::format("agents: worktree cleanup ({}): would remove 2 worktrees and strip 0, ", c.mode));
                  }),
                  1);
    }
    for (const auto& w : worktrees) EXPECT_TRUE(std::filesystem::exists(w));
}

TEST_F(ReclaimPass, WithoutOpenFilesNothingIsReadOrAsked) {
    // Hides lsof from the pass. Without a list of open files it cannot tell whether a worktree is
    // in use.
    support::ScopedEnv path{"PATH", "/nonexistent"};
    EXPECT_EQ(pass(newest() + 8 * day, true, true), housekeeping::Tally{});
    // Without lsof the pass says so, with its package, in place of its own line.
    EXPECT_TRUE(logged("agents: housekeeping skipped the open-files check, so it removes no folder or worktree: The "
                       "housekeeping pass's open-files check needs lsof. Install it with: sudo apt-get install -y lsof"));
    // The open-files check comes before the question to the platform, so no request is sent when
    // it fails.
    EXPECT_TRUE(asked().empty());
}

}  // namespace
}  // namespace corvane::agents::reclaim
