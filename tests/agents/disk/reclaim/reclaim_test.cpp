/*
 * These tests check how idle git worktrees are found and judged, from plain text up to real
 * repositories. The first group feeds fixed strings to the parsers for git's worktree list, status
 * and reflog, and to the rules for build output, task numbers and active sessions. The fixture
 * then makes a real repository with one linked worktree, and its tests read the same facts through
 * git and from file times. The last tests cover the time limit on child processes and the
 * environment switch.
 */
#include "agents/disk/reclaim/reclaim.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace corvane::agents::reclaim {
namespace {

using namespace std::string_literals;

TEST(WorktreeList, ParsesPorcelainEntries) {
    // Text before the first worktree line is ignored, a carriage return is cut off, and the reason
    // after locked is dropped. The detached entry ends up with no branch.
    const auto listed = parse_worktree_list(
        "ignored before\nworktree /r\nHEAD a1\nbranch refs/heads/main\n\nworktree /r-wt\r\nHEAD b2\ndetached\n"
        "locked moved to usb\n\nworktree /bare\nbare\nbranch plain\n");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (Listed{.path = "/r", .head = "a1", .branch = "main"}));
    EXPECT_EQ(listed[1], (Listed{.path = "/r-wt", .head = "b2", .locked = true}));
    EXPECT_EQ(listed[2], (Listed{.path = "/bare", .branch = "plain", .bare = true}));
}

TEST(WorktreeStatus, ParsesRecordsAndJudgesBuildOutput) {
    // A rename record takes two fields, so old.txt belongs to new.txt and is not a record of its
    // own. The s suffix keeps the embedded zero bytes, where a plain literal would end at the
    // first one.
    EXPECT_EQ(parse_status_z("R  new.txt\0old.txt\0?? a\0"s),
              (std::vector<Status>{{"R ", "new.txt"}, {"??", "a"}}));

    for (const auto* path : {"web/node_modules/", "a/b.tsbuildinfo", "var", "next-env.d.ts"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(is_build_output(path));
    }
    // A path part has to match whole: variables begins with var but does not count.
    for (const auto* path : {"variables", "src/output.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(is_build_output(path));
    }
    const std::vector<Status> ignored{{"!!", "web/node_modules/"}, {"!!", ".next/"}};
    EXPECT_FALSE(dirty(ignored));
    EXPECT_FALSE(dirty({}));
    // The list is copied afresh each turn, so each extra record has to make it dirty alone: an
    // untracked file, or an ignored one that is not build output.
    for (const Status& extra : {Status{"??", "notes.md"}, Status{"!!", ".env"}}) {
        auto list = ignored;
        list.push_back(extra);
        EXPECT_TRUE(dirty(list)) << extra.path;
    }

    // Just web/.next is listed, without its slash. The ignored var is reported through a flag
    // instead, while dist, the path that climbs out, the absolute path and the untracked out are
    // left alone.
    const auto strip = strip_candidates({{"!!", "web/.next/"}, {"!!", "dist/"}, {"!!", "var/"},
                                         {"!!", "../x/node_modules"}, {"!!", "/abs/out"}, {"??", "out"}});
    EXPECT_EQ(strip.paths, std::vector<std::string>{"web/.next"});
    EXPECT_TRUE(strip.var);
}

TEST(WorktreeTask, TiesFolderNamesToBranches) {
    EXPECT_EQ(task_id("1234-fix"), 1234u);
    EXPECT_EQ(task_id("0042-x"), 42u);
    // The number must come first and a hyphen must follow it. Twenty nines do not fit in 64 bits,
    // so that name gives no task instead of a wrapped number.
    for (const auto* name : {"1234", "fix-1234", "99999999999999999999-x", "-1"}) EXPECT_FALSE(task_id(name)) << name;
    EXPECT_TRUE(branch_names("agent/12-fix", 12));
    EXPECT_TRUE(branch_names("12", 12));
    // The 12 inside 112 follows a digit and is passed over; the search goes on to the 12 at the
    // end.
    EXPECT_TRUE(branch_names("x112-12", 12));
    EXPECT_FALSE(branch_names("agent/123-fix", 12));
    EXPECT_FALSE(branch_names("112", 12));

    Worktree worktree{.name = "1234-fix-login", .branch = "agent/1234-fix-login"};
    EXPECT_EQ(worktree.task(), 1234u);
    worktree.branch = "agent/12345";
    // Folder and branch must agree on the number, and 1234 inside 12345 is not agreement.
    EXPECT_FALSE(worktree.task());
}

TEST(WorktreeActivity, ReadsTheLastReflogTime) {
    // The last line that is not blank decides. Its time is read before the tab, so spaces in the
    // message do no harm, and a leading plus is accepted.
    EXPECT_EQ(last_reflog_time("a b N <n@x> 1 +0000\tfirst\na b N <n@x> +1700000000 +0100\tcommit: x y\n\n  \n"),
              1'700'000'000u);
    EXPECT_FALSE(last_reflog_time("\n \n"));
    EXPECT_FALSE(last_reflog_time("a b N <n@x> 17x +0100\tm\n"));
}

TEST(ActiveFolders, CountsLiveUnendedAndRecentSessions) {
    const auto entry = [](std::string sid, std::string cwd, std::optional<std::uint64_t> ended) {
        journal::IndexEntry row;
        row.sid = std::move(sid);
        row.cwd = std::move(cwd);
        row.started = 10;
        row.ended = ended;
        return row;
    };
    std::vector<journal::IndexEntry> entries{entry("old", "/nowhere/a", 20), entry("live", "/nowhere/b", 20),
                                             entry("open", "/nowhere/d", std::nullopt),
                                             entry("recent", "/nowhere/e", 100)};
    entries[1].additional_dirs = {"/nowhere/c"};
    // With 100 as the bound, old ended at 20 and drops out. live also ended at 20 but its id is in
    // the live set, open has no end, and recent ended at exactly 100, which still counts.
    EXPECT_EQ(active_folders(entries, {"live"}, 100),
              (std::vector<std::filesystem::path>{"/nowhere/b", "/nowhere/c", "/nowhere/d", "/nowhere/e"}));
}

// Sets access and modification time to the same whole second. A failed ASSERT leaves just this
// helper, so the calling test runs on.
void set_mtime(const std::filesystem::path& path, std::uint64_t when) {
    const struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

class RealWorktrees : public ::testing::Test {
protected:
    void SetUp() override {
        repo.commit("first", {{"a.txt", "a"}});
        wt = repo.add_worktree("7-fix", "agent/7-fix");
    }
    support::GitRepo repo;
    std::filesystem::path wt;
    // git run by the code under test reads HOME; keep the machine's out.
    support::ScopedEnv env{"HOME", repo.root().string()};
};

TEST_F(RealWorktrees, ReadsEachRepositoryOnceWithItsFacts) {
    const auto gone = repo.add_worktree("gone", "gone");
    // The folder goes but git still lists the worktree; read_all has to leave it out.
    std::filesystem::remove_all(gone);
    const auto git_dir = std::filesystem::path{repo.must(wt, {"rev-parse", "--absolute-git-dir"})};
    // A linked worktree has its own git directory, so this sign of a running rebase makes wt busy
    // and not the main copy.
    std::filesystem::create_directory(git_dir / "rebase-merge");

    const auto worktrees = read_all({repo.path(), wt});
    ASSERT_EQ(worktrees.size(), 2u);
    EXPECT_TRUE(worktrees[0].main);
    EXPECT_EQ(worktrees[0].branch, "main");
    EXPECT_FALSE(worktrees[0].busy);
    const auto& read = worktrees[1];
    EXPECT_EQ(read.path, std::filesystem::canonical(wt));
    EXPECT_EQ(read.repo, std::filesystem::canonical(repo.path()));
    EXPECT_EQ(read.name, "7-fix");
    EXPECT_EQ(read.task(), 7u);
    EXPECT_TRUE(read.busy);
    EXPECT_FALSE(read.main);
    ASSERT_TRUE(read.status);
    EXPECT_TRUE(read.status->empty());
    EXPECT_GT(read.last_touched, 0u);
}

TEST_F(RealWorktrees, LastActivityIsTheNewestOfReflogIndexAndHead) {
    const auto git_dir = std::filesystem::path{repo.must(wt, {"rev-parse", "--absolute-git-dir"})};
    support::write_file(git_dir / "logs/HEAD", "x y N <n@x> 1000 +0000\tm\n");
    // The entry inside the reflog says 1000 and wins over the file's own time of 5. The index at
    // 2000 is then the newest of 1000, 2000 and 1500.
    set_mtime(git_dir / "logs/HEAD", 5);
    set_mtime(git_dir / "index", 2000);
    set_mtime(git_dir / "HEAD", 1500);
    const Listed entry{.path = wt.string()};
    EXPECT_EQ(touched(entry), 2000u);
    set_mtime(git_dir / "index", 10);
    EXPECT_EQ(touched(entry), 1500u);
    // With no readable entry the reflog file's own time stands in, and 3000 beats 10 and 1500.
    support::write_file(git_dir / "logs/HEAD", "unparsable\n");
    set_mtime(git_dir / "logs/HEAD", 3000);
    EXPECT_EQ(touched(entry), 3000u);

    auto worktree = read_worktree(repo.path(), Listed{.path = wt.string(), .head = repo.must(wt, {"rev-parse", "HEAD"})}, false);
    ASSERT_TRUE(worktree);
    EXPECT_TRUE(still_as_read(*worktree));
    repo.commit_in(wt, "moved", {{"b.txt", "b"}});
    EXPECT_FALSE(still_as_read(*worktree));
}

TEST(OutsideRun, AChildPastItsLimitIsKilledAndItsOutputDropped) {
    const auto started = std::chrono::steady_clock::now();
    // exec turns the shell into the sleep, so there is one process to kill. The word printed
    // before the limit is not returned either.
    EXPECT_FALSE(output_within({.program = "sh", .args = {"-c", "echo early; exec sleep 30"}}, std::chrono::milliseconds(200)));
    // Twenty seconds leaves room for a slow machine and is still less than the sleep, so passing
    // means the child was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // A non-zero exit is still a result, with the code kept and the error stream left out of the
    // output.
    const auto done = output_within({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, std::chrono::seconds(30));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, 3);
    EXPECT_EQ(done->out, "out\n");
    EXPECT_FALSE(output_within({.program = "/nonexistent/program"}, std::chrono::seconds(1)));
}

TEST(ReclaimSwitch, ReadsOnlyExactValues) {
    struct Case {
        std::optional<std::string> value;
        bool default_on;
        bool on;
    };
    // With the default on, 0 turns it off even with spaces around it. With the default off, a 1
    // after a space does not turn it on. Values such as true leave the default standing.
    const Case cases[] = {{std::nullopt, false, false}, {std::nullopt, true, true}, {"1", false, true},
                          {" 0 ", true, false},         {"0", true, false},        {" 1", false, false},
                          {"true", true, true},         {"", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        support::ScopedEnv env{"REDEZIDID_RECLAIM_WORKTREES", c.value};
        EXPECT_EQ(enabled(c.default_on), c.on);
    }
}

}  // namespace
}  // namespace corvane::agents::reclaim
