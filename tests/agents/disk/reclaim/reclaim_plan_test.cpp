/*
 * Checks how idle git worktrees are judged, planned for and then removed or stripped. decide rules
 * from a worktree's recorded values and a context, while judge also looks at whether the commits
 * are on a remote. plan_until turns worktrees into actions, and apply carries out one action and
 * adds to a tally. Time passes between the two, so apply must cope with folders that changed in
 * the meantime. The first tests use made-up values only; the later ones work on a real repository.
 */
#include <gtest/gtest.h>

#include "agents/disk/reclaim/reclaim.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::reclaim {
namespace {

constexpr std::uint64_t day = 86'400;
// Exactly midnight, so a date worked out in a time zone west of UTC would show up as 2025-03-06 in
// the keep ref below.
constexpr std::uint64_t now = 1'741'305'600;  // 2025-03-07 00:00 UTC

// A linked worktree that nothing but its age can hold back. Its one status entry is marked "!!",
// git's sign for an ignored path, so it is not unsaved work. The name starts with 1234, the task
// number used in the standing maps.
Worktree idle_worktree(std::uint64_t age) {
    return Worktree{.path = "/r/.worktrees/1234-fix",
                    .repo = "/r",
                    .name = "1234-fix",
                    .head = "abc",
                    .branch = "agent/1234-fix",
                    .status = std::vector<Status>{{"!!", "node_modules/"}},
                    .last_touched = now - age};
}

TEST(ReclaimVerdict, ChecksInOrder) {
    using K = KeepReason;
    // Each case changes the shared starting point in one respect and states the full verdict,
    // reason included.
    struct Case {
        const char* name;
        std::function<void(Worktree&, Context&)> change;
        Verdict verdict;
    };
    const auto keep = Verdict::keeping;
    const auto remove = Verdict::removing;
    // Most keep cases leave the age at two days, which alone would give recently_used; getting
    // another reason shows that age is checked later. The recorded folder 1234-fixed shares the
    // text of 1234-fix but is a different folder, so it holds nothing back. Exactly one day is
    // enough for a finished task, 23 hours is not. A touch 100 seconds in the future must count as
    // recent, as an unsigned subtraction would wrap to an enormous age.
    const Case cases[] = {
        {"idle 8 days", [](Worktree& w, Context&) { w.last_touched = now - 8 * day; }, remove(RemoveReason::week_old)},
        {"idle 6 days", [](Worktree& w, Context&) { w.last_touched = now - 6 * day; }, keep(K::recently_used)},
        {"main", [](Worktree& w, Context&) { w.main = true; }, keep(K::main_worktree)},
        {"own layout", [](Worktree& w, Context&) { w.own_layout = true; }, keep(K::own_layout)},
        {"recorded inside", [](Worktree&, Context& c) { c.recorded = {"/r/.worktrees/1234-fix/web"}; },
         keep(K::recorded_folder)},
        {"recorded beside", [](Worktree& w, Context& c) { c.recorded = {"/r/.worktrees/1234-fixed"}; w.last_touched = now - 8 * day; },
         remove(RemoveReason::week_old)},
        {"staging", [](Worktree& w, Context&) { w.branch = "staging"; }, keep(K::protected_branch)},
        {"main branch", [](Worktree& w, Context&) { w.branch = "main"; }, keep(K::protected_branch)},
        {"locked", [](Worktree& w, Context&) { w.locked = true; }, keep(K::locked)},
        {"busy", [](Worktree& w, Context&) { w.busy = true; }, keep(K::operation)},
        {"open", [](Worktree&, Context& c) { c.open = {"/r/.worktrees/1234-fix/a.txt"}; }, keep(K::open_files)},
        {"session", [](Worktree&, Context& c) { c.active = {"/r/.worktrees/1234-fix"}; }, keep(K::session_folder)},
        {"no status", [](Worktree& w, Context&) { w.status.reset(); }, keep(K::status_unknown)},
        {"notes", [](Worktree& w, Context&) { w.status->push_back({"??", "notes.md"}); }, keep(K::unsaved_changes)},
        {"finished a day", [](Worktree& w, Context& c) { c.standing = StandingMap{{1234, Standing::finished}}; w.last_touched = now - day; },
         remove(RemoveReason::task_finished)},
        {"finished 23 h", [](Worktree& w, Context& c) { c.standing = StandingMap{{1234, Standing::finished}}; w.last_touched = now - 23 * 3600; },
         keep(K::recently_used)},
        {"not finished", [](Worktree& w, Context& c) { c.standing = StandingMap{{1234, Standing::not_finished}}; w.last_touched = now - 2 * day; },
         keep(K::recently_used)},
        {"on request 2 h", [](Worktree& w, Context& c) { c.on_request = true; w.last_touched = now - 7200; },
         remove(RemoveReason::idle_on_request)},
        {"on request 30 min", [](Worktree& w, Context& c) { c.on_request = true; w.last_touched = now - 1800; },
         keep(K::recently_used)},
        {"future", [](Worktree& w, Context&) { w.last_touched = now + 100; }, keep(K::recently_used)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so that no change carries over into the next. Two days idle
        // is past the one-day rule and short of the week.
        auto worktree = idle_worktree(2 * day);
        Context context{.now = now};
        c.change(worktree, context);
        EXPECT_EQ(decide(worktree, context), c.verdict);
    }
}

TEST(ReclaimKeepRef, NamesAreRefSafe) {
    // Underscores are allowed in a ref name and stay as they are, while dashes at the ends are cut
    // off. Where that leaves nothing, as with three dashes or only non-ASCII bytes, the name
    // becomes "worktree".
    EXPECT_EQ(ref_name("__"), "__");
    EXPECT_EQ(ref_name("---"), "worktree");
    EXPECT_EQ(ref_name("\xC3\xA9\xC3\xA8\xC3\xA0"), "worktree");
    // The space turns into a dash, and what the slash and the non-ASCII bytes leave at the end is
    // trimmed.
    EXPECT_EQ(ref_name("12 fix/\xC3\xA9"), "12-fix");
    // The ref is made of the date, the cleaned name and the first 12 digits of the commit.
    EXPECT_EQ(keep_ref("1234-fix login", "0123456789abcdef0123", now),
              "refs/corvane-keep/2025-03-07/1234-fix-login-0123456789ab");
    // Characters that are not hex digits are dropped from the commit, so "zz01" becomes "01". A
    // time too large for a calendar date gives "unknown" instead of failing.
    EXPECT_EQ(keep_ref("x", "zz01", std::uint64_t{1} << 62), "refs/corvane-keep/unknown/x-01");
}

class ReclaimRepo : public ::testing::Test {
protected:
    void SetUp() override {
        logs.clear();
        // The ignore rules are in the first commit, so every worktree added later has them. The
        // strip and .env tests below depend on these entries.
        repo.commit("first", {{"a.txt", "a"}, {".gitignore", "node_modules/\nvar/\nout/\n.env\n"}});
    }
    // The open list is not empty, but its one path lies outside the worktrees and so holds none of
    // them back.
    Context context_at(std::uint64_t when) { return Context{.open = {"/proc/self"}, .now = when}; }
    // Reads the whole repository and picks one worktree by its resolved path, since the temporary
    // folder may be reached through a link. It reports a missing one with ADD_FAILURE, because
    // ASSERT macros cannot be used in a function that returns a value.
    Worktree read(const std::filesystem::path& path) {
        for (auto& worktree : read_all({repo.path()})) {
            if (worktree.path == std::filesystem::canonical(path)) return worktree;
        }
        ADD_FAILURE() << "not read: " << path;
        return {};
    }

    support::GitRepo repo;
    support::ScopedEnv env{"HOME", repo.root().string()};
    support::LogCapture& logs = support::LogCapture::install();
};

TEST_F(ReclaimRepo, RemovesAWeekOldWorktreeAndKeepsADetachedCommitFirst) {
    const auto branch_wt = repo.add_worktree("plain", "plain");
    const auto detached = repo.add_worktree("1234-fix login", "agent/1234");
    const auto commit = repo.commit_in(detached, "only here", {{"b.txt", "b"}});
    // Git refuses to delete a branch that is checked out, so the worktree is detached first. Once
    // the branch is gone, only this worktree's HEAD leads to the commit, and removing the folder
    // would leave nothing pointing at it.
    repo.must(detached, {"checkout", "--detach"});
    repo.must(repo.path(), {"branch", "-D", "agent/1234"});

    auto worktrees = std::vector<Worktree>{read(branch_wt), read(detached)};
    // Counted from the later of the two touches, so that both are past the week.
    const auto when = std::max(worktrees[0].last_touched, worktrees[1].last_touched) + 8 * day;
    const auto plan = plan_until(worktrees, context_at(when), std::nullopt);
    ASSERT_EQ(plan.actions.size(), 2u);
    // The commit of this worktree is still on a branch, so it needs no ref of its own.
    EXPECT_FALSE(plan.actions[0].keep_ref_name);
    ASSERT_TRUE(plan.actions[1].keep_ref_name);
    EXPECT_TRUE(plan.actions[1].keep_ref_name->starts_with("refs/corvane-keep/"));
    EXPECT_TRUE(plan.actions[1].keep_ref_name->ends_with("/1234-fix-login-" + commit.substr(0, 12)));

    housekeeping::Tally tally;
    for (const auto& action : plan.actions) apply(action, tally);
    EXPECT_EQ(tally.removed, 2u);
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_FALSE(std::filesystem::exists(branch_wt));
    EXPECT_FALSE(std::filesystem::exists(detached));
    // Resolved from the main repository after the folder is gone, which shows that the ref was
    // written and points at the right commit.
    EXPECT_EQ(repo.must(repo.path(), {"rev-parse", *plan.actions[1].keep_ref_name}), commit);
    const auto lines = logs.take_messages();
    // The name "plain" has no leading number, so the log gives task 0.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("agents: worktree cleanup removed a worktree (task 0, untouched for a week, {} MB)",
                                    plan.actions[0].bytes / 1'000'000)),
              lines.end());
}

TEST_F(ReclaimRepo, KeepsUnsavedWorkButStripsItsIgnoredBuildOutput) {
    const auto wt = repo.add_worktree("1-web", "agent/1-web");
    support::write_file(wt / "notes.md", "mine");
    support::write_file(wt / "node_modules/x/index.js", std::string(3000, 'x'));
    support::write_file(wt / "out/tracked.txt", "t");
    // out/ is ignored, so git adds the file only with -f. Holding a tracked file is what saves
    // this folder from the strip, although it matches an ignore rule.
    repo.must(wt, {"add", "-f", "out/tracked.txt"});
    repo.must(wt, {"commit", "-qm", "tracked out"});
    support::write_file(wt / "var/logs/a", std::string(100, 'l'));
    support::write_file(wt / "var/app.log", std::string(50, 'l'));
    // Logs are taken from var/logs and from *.log files directly in var. This one lies a level
    // deeper and stays.
    support::write_file(wt / "var/old/x.log", "keep");
    // The link ends in .log as well but is not listed, so the 50 bytes of app.log are counted
    // once.
    std::filesystem::create_symlink(wt / "var/app.log", wt / "var/y.log");
    std::filesystem::create_directories(repo.root() / "outside/node_modules");

    // Read after all files are in place, so that the status and the last touch cover them.
    auto worktree = read(wt);
    auto plan = plan_until({worktree}, context_at(worktree.last_touched + 3 * day), std::nullopt);
    ASSERT_EQ(plan.unsaved.size(), 1u);
    ASSERT_EQ(plan.actions.size(), 1u);
    const auto& action = plan.actions[0];
    // An action need not be a removal: unsaved notes keep the folder, and the action then carries
    // only what may be stripped from it.
    EXPECT_FALSE(action.verdict.remove);
    EXPECT_EQ(action.strip, (std::vector<Sized>{{"node_modules", 3000}}));
    EXPECT_EQ(action.logs, (std::vector<Sized>{{"var/logs", 100}, {"var/app.log", 50}}));

    // An idle worktree of two days gets no strip.
    EXPECT_TRUE(plan_until({worktree}, context_at(worktree.last_touched + 2 * day), std::nullopt).actions.empty());

    std::filesystem::remove(wt / "var/app.log");  // gone before the strip: passed over
    housekeeping::Tally tally;
    apply(action, tally);
    // 3000 bytes of node_modules and 100 of var/logs. The missing app.log adds nothing and is not
    // a failure, and a strip does not count as a removal.
    EXPECT_EQ(tally, (housekeeping::Tally{.bytes = 3100}));
    EXPECT_FALSE(std::filesystem::exists(wt / "node_modules"));
    EXPECT_TRUE(std::filesystem::exists(wt / "notes.md"));
    EXPECT_TRUE(std::filesystem::exists(wt / "var/old/x.log"));
    EXPECT_TRUE(std::filesystem::exists(wt / "out/tracked.txt"));
    const auto lines = logs.take_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "agents: worktree cleanup stripped 3 build folders and logs from an idle worktree (task 1, 0 MB)"),
              lines.end());
}

TEST_F(ReclaimRepo, ARemovalIsReadAgainBeforeItRuns) {
    const auto secret = repo.add_worktree("secret", "secret");
    const auto moved = repo.add_worktree("moved", "moved");
    auto worktrees = std::vector<Worktree>{read(secret), read(moved)};
    // The plan is made while both worktrees are unchanged, so both are listed for removal.
    const auto plan = plan_until(worktrees, context_at(worktrees[1].last_touched + 8 * day), std::nullopt);
    ASSERT_EQ(plan.actions.size(), 2u);

    // The file is ignored by git, yet it is no build output and would be lost with the folder. The
    // commit below is the other kind of late change: it moves the worktree's head away from the
    // planned one.
    support::write_file(secret / ".env", "TOKEN=1");
    repo.commit_in(moved, "new work", {{"n.txt", "n"}});
    housekeeping::Tally tally;
    for (const auto& action : plan.actions) apply(action, tally);
    // Both folders stay, but only one of the two adds to kept.
    EXPECT_EQ(tally, (housekeeping::Tally{.kept = 1}));
    EXPECT_TRUE(std::filesystem::exists(secret / ".env"));
    EXPECT_TRUE(std::filesystem::exists(moved / "n.txt"));
}

TEST_F(ReclaimRepo, OnRequestARemovalNeedsEveryCommitOnARemote) {
    repo.add_bare_remote();
    const auto wt = repo.add_worktree("w", "w");
    auto worktree = read(wt);
    // Two hours idle is enough when the clean-up is asked for, so the age rule cannot be what
    // decides here.
    auto context = context_at(worktree.last_touched + 7200);
    context.on_request = true;
    EXPECT_EQ(judge(worktree, context), Verdict::removing(RemoveReason::idle_on_request));
    repo.commit_in(wt, "local only", {{"c.txt", "c"}});
    worktree = read(wt);
    // The commit renewed the last touch, so the clock moves along with it. Otherwise the worktree
    // would count as recently used and the unpushed commit would not show as the reason.
    context.now = worktree.last_touched + 7200;
    EXPECT_EQ(judge(worktree, context), Verdict::keeping(KeepReason::unpushed));
}

}  // namespace
}  // namespace corvane::agents::reclaim
