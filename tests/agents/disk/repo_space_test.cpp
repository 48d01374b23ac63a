// The working-copy orders over real worktrees, with the real agents state
// and sign-in.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/disk/housekeeping/tally.h"
#include "agents/init/states.h"
#include "agents/disk/repo_space/repo_space.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::repo_space {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
constexpr std::uint64_t hour = 3'600;

TEST(RepoSpace, PicksTheNewestOrOldestInListingOrderOnTies) {
    // The result holds indices, not values. With true the smallest numbers come first: 1 at index
    // 3, then the two fives as 0 and 2, and the 9 no longer fits. With false the 9 leads and the
    // fives keep the same order.
    EXPECT_EQ(pick({5, 9, 5, 1}, 3, true), (std::vector<std::size_t>{3, 0, 2}));
    EXPECT_EQ(pick({5, 9, 5, 1}, 3, false), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_TRUE(pick({}, 64, true).empty());
}

TEST(RepoSpace, TheUsageAnswerStaysUnderItsBound) {
    UsageJob job{.folder = "/home/p/r", .owner = "o", .name = "r"};
    // Eight paths of 608 characters make 4,864 in all. The answer keeps five of them, 3,040
    // characters, and has to stay under its bound.
    for (int i = 0; i < 8; ++i) job.others.push_back("/home/p/" + std::string(600, 'a' + i));
    UsageReading reading{.count = 3, .unread = 1};
    reading.seen = {{.bytes = 10, .build_bytes = 4, .held = true, .reason = reclaim::KeepReason::unsaved_changes},
                    {.bytes = 20, .build_bytes = 0, .held = false, .reason = reclaim::KeepReason::main_worktree}};
    const auto answer = usage_answer(job, reading, SharedBuild{.bytes = 10'000'000'000, .cap = 24'000'000'000}, 2);
    EXPECT_LT(answer.dump().size(), answer_bound);
    EXPECT_EQ(answer["candidates"].size(), 5u);
    // The unread copy counts as in use: one held and one unread make 2 of the 3. The bytes come
    // from the two copies that were read, 10 and 20, and the reason of the copy that is not held
    // adds to no counter.
    EXPECT_EQ(answer["copies"].dump(),
              R"({"count":3,"read":2,"in_use":2,"unused":1,"bytes":30,"unused_bytes":20,"held":{"open":0,"active":0,)"
              R"("dirty":1,"unpushed":0,"protected":0,"home":0,"busy":0,"recent":0,"unread":1}})");
    EXPECT_EQ(answer["build"].dump(), R"({"bytes":4,"in_copies":4,"in_folder":0})");
    EXPECT_EQ(answer["shared_build"].dump(), R"({"bytes":10000000000,"cap":24000000000})");
    // A folder path of 5,001 characters is left out whole, not cut short, and the candidates go
    // with it.
    job.folder = "/" + std::string(5'000, 'x');
    const auto bare = usage_answer(job, reading, std::nullopt, 2);
    EXPECT_EQ(bare["path"], "");
    EXPECT_TRUE(bare["candidates"].empty());
    EXPECT_TRUE(bare["shared_build"].is_null());
}

// Builds an app with a signed-in user, the real agent states and a repository whose home is a test
// folder. The orders can then run as they do in the program, against a bare remote on disk.
class RepoOrders : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is held by reference and not owned by the fixture, so lines from an earlier
        // test have to be cleared first.
        logs.clear();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"});
        app->manage<auth::AuthState>("http://127.0.0.1:9");
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        // The runtime must be managed before this call, which takes its address. With release_app
        // false, begin_clean refuses a well-formed order with not_release_app.
        manage_states(*app, Stores{.data_dir = data.path(), .home = repo.root(), .release_app = false},
                      StateDeps{.runtime = &app->state<rt::Runtime>()});
        // Worktrees branch from this commit, so it has to exist before a test adds one.
        repo.commit("first", {{"a.txt", "a"}});
        repo.add_bare_remote();
    }
    // Stops the workers while the app and its states still exist; the members are destroyed only
    // after this.
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }
    // Reads the current session at each call, so a test can keep an older context and compare it
    // with a later sign-in. Calling it while signed out fails in value().
    auth::AuthContext context() { return app->state<auth::AuthState>().context().value(); }

    support::GitRepo repo;
    support::ScopedEnv env{"HOME", repo.root().string()};
    support::TempDir data{"corvane-space"};
    support::LogCapture& logs = support::LogCapture::install();
    // Declared last and so destroyed first, while the repository, HOME and the data folder are
    // still in place.
    std::unique_ptr<framework::App> app;
};

TEST_F(RepoOrders, UsageReadsTheNewestSixtyFourCopies) {
    for (int i = 0; i < 70; ++i) {
        const auto name = fmt::format("w{}", i);
        repo.must(repo.path(), {"worktree", "add", "-q", "-b", name, (repo.root() / "wts" / name).string()});
    }
    // The clock handed in is far ahead of the copies' real file times, so copies made a moment ago
    // count as idle.
    const auto reading = read_usage(repo.path(), sweep::OpenFiles{"/proc/self"}, {}, {}, 2'000'000'000, std::nullopt);
    ASSERT_TRUE(reading);
    // The main working copy is not part of the count: 70 linked ones, of which 64 are read and 6
    // are not.
    EXPECT_EQ(reading->count, 70u);
    EXPECT_EQ(reading->seen.size(), 64u);
    EXPECT_EQ(reading->unread, 6u);
    EXPECT_TRUE(reading->partial);
    const auto answer = usage_answer_with(UsageJob{.folder = repo.path(), .owner = "o", .name = "r"}, *reading,
                                          std::nullopt, 0, 0);
    EXPECT_EQ(answer["copies"]["count"], 70);
    EXPECT_EQ(answer["copies"]["read"], 64);
    // Unread copies are reported as held, since nothing is known about them. Together with the 64
    // unused ones they make up the 70.
    EXPECT_GE(answer["copies"]["held"]["unread"].get<int>(), 6);
    EXPECT_EQ(answer["copies"]["unused"], 64);  // idle, clean and pushed: each may go
}

TEST_F(RepoOrders, TheCleanWorkRefusesWhatItCannotCheck) {
    {
        // take() sets the running flag and the guard below gives it back at the end of the block.
        ASSERT_TRUE(housekeeping::RunningGuard::take());
        const housekeeping::RunningGuard pass;
        EXPECT_EQ(clean_work(*app, repo.path(), context(), 1).error, "cleanup_running");
        // The refused order must leave the flag set, as it belongs to the pass that is still
        // running.
        EXPECT_TRUE(housekeeping::RUNNING.load());
    }
    {
        // With this search path no helper program can be found. Open files then cannot be listed,
        // and the order refuses instead of taking the list as empty.
        support::ScopedEnv path{"PATH", "/nonexistent"};
        EXPECT_EQ(clean_work(*app, repo.path(), context(), 2).error, "cannot_check_open_files");
    }
    EXPECT_FALSE(housekeeping::RUNNING.load());
    EXPECT_EQ(begin_clean(*app, 3, "o/r", std::nullopt, false, context())->error, "not_release_app");
    // The name is checked before the kind of app: this one gives bad_args although the app is not
    // a release either.
    EXPECT_EQ(begin_clean(*app, 3, "not a repository", std::nullopt, false, context())->error, "bad_args");
    // Keeps the context of user 7 while the session moves on to user 8, so the order finds that
    // its sign-in no longer holds.
    auto stale = context();
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok2", .user = {{"id", 8}}});
    EXPECT_EQ(clean_work(*app, repo.path(), stale, 4).error, "auth_changed");
}

TEST_F(RepoOrders, TheCleanWorkRemovesIdleCopiesAndKeepsUnpushedOrDirtyOnes) {
    const auto idle = repo.add_worktree("idle", "idle");
    repo.must(idle, {"push", "-q", "origin", "idle"});
    const auto unpushed = repo.add_worktree("unpushed", "unpushed");
    // This commit exists in the local copy alone, and that by itself must keep the folder.
    repo.commit_in(unpushed, "local", {{"u.txt", "u"}});
    const auto dirty = repo.add_worktree("dirty", "dirty");
    // The branch is pushed so that the untracked notes.md is the one thing that keeps this copy.
    repo.must(dirty, {"push", "-q", "origin", "dirty"});
    support::write_file(dirty / "notes.md", "mine");
    // Every copy an hour and a half idle by the order's clock.
    std::uint64_t newest = 0;
    // Read after the commits and pushes above, since those renew the activity times. Moving the
    // clock 5,400 seconds past the newest makes the copies idle without touching a file.
    for (const auto& w : reclaim::read_all({repo.path()})) newest = std::max(newest, w.last_touched);
    const auto now = newest + 90 * 60;

    const auto open = reclaim::open_paths();
    ASSERT_TRUE(open);
    const auto summary = clean_repo(repo.path(), *open, {}, {}, now, std::nullopt, *app, context());
    ASSERT_TRUE(summary) << summary.error();
    // Each linked copy lands in one counter: one removed, one unpushed, one dirty. The main
    // working copy shows up in none of them.
    EXPECT_EQ(summary->removed, 1u);
    EXPECT_EQ(summary->unpushed, 1u);
    EXPECT_EQ(summary->dirty, 1u);
    EXPECT_EQ(summary->in_use, 0u);
    EXPECT_FALSE(std::filesystem::exists(idle));
    EXPECT_TRUE(std::filesystem::exists(unpushed / "u.txt"));
    EXPECT_TRUE(std::filesystem::exists(dirty / "notes.md"));
    // The size on disk differs between machines, so it is taken from the summary. The doubled
    // braces are how fmt writes a single one.
    EXPECT_EQ(clean_answer(*summary, 0).dump(),
              fmt::format(R"({{"removed":1,"removed_bytes":{},"stripped_bytes":0,"build_bytes":0,"folder_build_bytes":0,)"
                          R"("kept":{{"in_use":0,"dirty":1,"unpushed":1}},"more":0,"failed":0,"freed_bytes":0}})",
                          summary->removed_bytes));
    static_cast<void>(hour);
}

// The person signs out while the second of five removals runs: the order
// stops before the third with "auth_changed", and both removals stay done.
TEST_F(RepoOrders, ASignOutMidCleanStopsItAndKeepsWhatWasRemoved) {
    std::vector<std::filesystem::path> copies;
    for (int i = 0; i < 5; ++i) {
        const auto name = fmt::format("idle{}", i);
        copies.push_back(repo.add_worktree(name, name));
        repo.must(copies.back(), {"push", "-q", "origin", name});
    }
    std::uint64_t newest = 0;
    for (const auto& w : reclaim::read_all({repo.path()})) newest = std::max(newest, w.last_touched);
    const auto open = reclaim::open_paths();
    ASSERT_TRUE(open);

    // git as the order finds it on the search path: after its second
    // removal it waits until the test has signed out.
    support::TempDir bin{"corvane-git-pause"};
    const auto marks = bin.path();
    // The script calls the real git by its full path, as a bare name would find the script again.
    // It notes each successful removal as a line and at two lines waits up to 600 times 0.1
    // seconds, so a lost signal cannot hang the test. The named raw string delimiter is needed
    // because the script itself contains a closing parenthesis followed by a quote.
    support::write_file(marks / "git", fmt::format(R"sh(#!/bin/sh
/usr/bin/git "$@"
status=$?
case " $* " in *" worktree remove "*)
  [ $status -eq 0 ] && echo x >> '{0}/removed'
  if [ "$(wc -l < '{0}/removed')" -eq 2 ]; then
    touch '{0}/paused'
    i=0
    while [ ! -e '{0}/go' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
  fi
esac
exit $status
)sh", marks.string()));
    std::filesystem::permissions(marks / "git", std::filesystem::perms::owner_all);
    // The script's folder comes first, so a plain git finds it before the real one.
    support::ScopedEnv path{"PATH", marks.string() + ":/usr/bin:/bin"};
    // clean_repo blocks this thread, so the sign-out has to come from another one.
    std::thread person{[&] {
        static_cast<void>(support::wait_until([&] { return std::filesystem::exists(marks / "paused"); }, 60s));
        auth::set_session(app->state<auth::AuthState>(), std::nullopt);
        // Written after the session is cleared. The other way round, the order could go on to the
        // third removal while still signed in.
        support::write_file(marks / "go", "");
    }};
    // context() is read before the order starts, while the session still stands; the thread signs
    // out once the script has paused.
    const auto summary = clean_repo(repo.path(), *open, {}, {}, newest + 90 * 60, std::nullopt, *app, context());
    // Joined before the assertions, because a failed ASSERT returns early and destroying a thread
    // that is still joinable ends the program.
    person.join();

    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "auth_changed");
    // Checks how many copies are gone, not which ones.
    EXPECT_EQ(std::ranges::count_if(copies, [](const auto& copy) { return !std::filesystem::exists(copy); }), 2);
    const auto lines = logs.take_messages();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
                  return line.starts_with("agents: worktree cleanup removed a worktree");
              }),
              2);
    // The copies hold a few bytes each, so their size in whole megabytes comes out as 0.
    EXPECT_NE(std::ranges::find(lines, "agents: clean up on request stopped for a changed sign-in: removed 2 working "
                                       "copies, 0 MB"),
              lines.end());
}

}  // namespace
}  // namespace corvane::agents::repo_space
