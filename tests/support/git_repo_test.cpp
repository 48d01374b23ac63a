/*
 * Exercises the git fixture against real git, each test with a repository of its own. Results are
 * checked by asking git again through must, so a failing command ends the test with an exception,
 * while git is used where failure is the expected outcome.
 */
#include "support/git_repo.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::HasSubstr;

TEST(GitRepo, CommitsBranchesAndWorktreesAreSeenByGit) {
    support::GitRepo repo;
    const auto first = repo.commit("first", {{"a.txt", "one\n"}});
    // A SHA-1 object id is 40 hexadecimal digits.
    EXPECT_EQ(first.size(), 40u);
    repo.branch("feature");
    const auto worktree = repo.add_worktree("wt", "topic");
    const auto second = repo.commit_in(worktree, "on topic", {{"b.txt", "two\n"}});

    const auto& dir = repo.path();
    EXPECT_EQ(repo.must(dir, {"log", "--format=%s", "main"}), "first");
    EXPECT_EQ(repo.must(dir, {"rev-parse", "feature"}), first);
    EXPECT_EQ(repo.must(dir, {"rev-parse", "topic"}), second);
    EXPECT_EQ(repo.must(dir, {"branch", "--format=%(refname:short)"}), "feature\nmain\ntopic");
    EXPECT_EQ(repo.must(dir, {"log", "-1", "--format=%an <%ae>", "topic"}), "Corvane Test <test@corvane.invalid>");

    const auto list = repo.must(dir, {"worktree", "list", "--porcelain"});
    // Git lists worktrees by resolved path, so a temporary folder reached through a symbolic link
    // would not match without canonical.
    EXPECT_THAT(list, HasSubstr("worktree " + std::filesystem::canonical(dir).string() + "\n"));
    EXPECT_THAT(list, HasSubstr("worktree " + std::filesystem::canonical(worktree).string() + "\n"));
    EXPECT_THAT(list, HasSubstr("branch refs/heads/topic"));
    // The topic branch started at the first commit, so it has a.txt, while b.txt was committed
    // only in the worktree.
    EXPECT_TRUE(std::filesystem::exists(worktree / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.txt"));
}

TEST(GitRepo, ClonesFromABareRemoteAndPushesBack) {
    support::GitRepo repo;
    const auto first = repo.commit("first", {{"a.txt", "one\n"}});
    const auto remote = repo.add_bare_remote();
    EXPECT_EQ(repo.must(remote, {"rev-parse", "main"}), first);

    const auto copy = repo.clone(remote.string(), "copy");
    EXPECT_EQ(support::read_file(copy / "a.txt"), "one\n");
    const auto from_copy = repo.commit_in(copy, "from the copy", {{"c.txt", "three\n"}});
    // The clone's main already tracks origin, so push needs no arguments.
    repo.must(copy, {"push", "-q"});
    // Fetch moves origin/main but leaves the local main at the first commit, hence the check on
    // the remote-tracking name.
    repo.must(repo.path(), {"fetch", "-q"});
    EXPECT_EQ(repo.must(repo.path(), {"rev-parse", "origin/main"}), from_copy);

    const auto missing = repo.git({"rev-parse", "--verify", "no-such-branch"});
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.err.empty());
}

// A test binary run from a git hook or with a developer's settings must not
// steer the fixture's git: GIT_* variables and global configuration stay out.
TEST(GitRepo, IgnoresTheRunnersGitEnvironment) {
    // Clears both variables from its destructor, so they do not reach later tests in this process
    // even if must throws.
    struct Restore {
        ~Restore() {
            ::unsetenv("GIT_DIR");
            ::unsetenv("GIT_AUTHOR_NAME");
        }
    } restore;
    ::setenv("GIT_DIR", "/nonexistent", 1);
    ::setenv("GIT_AUTHOR_NAME", "Someone Else", 1);

    // Built after the variables are set, because the constructor takes its copy of the environment
    // then.
    support::GitRepo repo;
    repo.commit("first");
    EXPECT_EQ(repo.must(repo.path(), {"log", "-1", "--format=%an"}), "Corvane Test");
    // Every setting git sees comes from the repository's own file.
    std::istringstream origins{repo.must(repo.path(), {"config", "--show-origin", "--list"})};
    // The origin path is relative because git runs in the work tree; a tab separates it from the
    // setting.
    for (std::string line; std::getline(origins, line);) EXPECT_THAT(line, testing::StartsWith("file:.git/config\t"));
}

}  // namespace
}  // namespace corvane
