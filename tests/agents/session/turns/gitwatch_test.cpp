// Reading git's answers about a working folder's commits, and running git
// the way a session does.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/disk/gitwatch/gitwatch.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/git_repo.h"
#include "support/tasks.h"

namespace corvane::agents::gitwatch {
namespace {

const std::string sha = "0123456789abcdef0123456789abcdef01234567";

TEST(GitWatch, HeadIsAFortyDigitLowerCaseCommitId) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // White space around the id is dropped before the check, so the padded id passes. The others
    // fail on one property each: upper case digits, 39 digits, 41 digits, a letter past f, and no
    // text at all.
    const Case cases[] = {
        {sha, true},
        {"  " + sha + "\n", true},
        {"0123456789ABCDEF0123456789ABCDEF01234567", false},
        {sha.substr(1), false},
        {sha + "0", false},
        {"g" + sha.substr(1), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_head(c.text).has_value(), c.accepted);
    }
}

TEST(GitWatch, LogLinesGiveCommitsByTheirFirstThreeFields) {
    // Joins id and rest with one separator, so rest must bring the second one itself for the line
    // to count as a commit.
    const auto line = [](std::string id, std::string rest) { return id + "\x1f" + rest + "\n"; };
    struct Case {
        std::string log;
        std::uint64_t count;
        std::vector<Commit> commits;
    };
    // Literals are split after \x1f where a hex digit follows, because a hex escape takes in all
    // the hex digits after it: "\x1f2026" would be read as one oversized escape. The last case
    // puts a 40-character id ending in x and a line holding a single space before a good line, and
    // only the good line counts.
    const Case cases[] = {
        {line(sha, "fix it\x1f" "2026-01-01T00:00:00+00:00"), 1,
         {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("fix it"), .at = "2026-01-01T00:00:00+00:00"}}},
        // One separator only: no commit, not counted.
        {line(sha, "fix it"), 0, {}},
        // Nothing after the second separator: an empty date.
        {line(sha, " s \x1f"), 1, {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("s"), .at = ""}}},
        // A fourth field is ignored; a carriage return before the line feed goes.
        {sha + "\x1f" "a\x1f" "b\x1f" "c\r\r\n", 1, {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("a"), .at = "b"}}},
        // Control characters go, every other character stays.
        {line(sha, "a\tb\x7f" "c\xc2\x85" "d\xc2\xa0" "e\x1f" "when"), 1,
         {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("abcd\xc2\xa0" "e"), .at = "when"}}},
        // A stray byte on each side of a dropped character stays apart from
        // the other: each is U+FFFD, so no control is formed from the two.
        {line(sha, "a\xc2\x01\x84" "b\x1f" "1\xc2\xc2\x84\x84" "2"), 1,
         {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("a\uFFFD\uFFFDb"), .at = "1\uFFFD\uFFFD2"}}},
        {line(sha.substr(1) + "x", "s\x1f" "t") + "\n \n" + line(sha, "s\x1f" "t"), 1,
         {{.sha = sha, .short_sha = "0123456789ab", .subject = local_secrets::scrubbed("s"), .at = "t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const auto read = parse_log("s1", c.log);
        // Count and list are compared apart because the count can run past the list, as the next
        // test shows with 30 against 20.
        EXPECT_EQ(read.count, c.count);
        EXPECT_EQ(read.commits, c.commits);
    }
}

TEST(GitWatch, LogReadsAreBoundedInLinesCommitsAndCharacters) {
    std::string log;
    // i % 6 keeps the letter between a and f, so each id is 40 valid hex digits and no line is
    // dropped for its id.
    for (int i = 0; i < 30; ++i)
        log.append(40, static_cast<char>('a' + i % 6)).append("\x1fs").append(std::to_string(i)).append("\x1ft\n");
    const auto thirty = parse_log("s1", log);
    EXPECT_EQ(thirty.count, 30u);
    ASSERT_EQ(thirty.commits.size(), 20u);
    // The list keeps the first 20 lines in log order, so its last entry is s19, while the count
    // still covers all 30.
    EXPECT_EQ(thirty.commits[19].subject, "s19");

    std::string long_log;
    // The same id 600 times: repeats are not merged, so the 500 comes from a limit on the count.
    for (int i = 0; i < 600; ++i) long_log += sha + "\x1fs\x1ft\n";
    EXPECT_EQ(parse_log("s1", long_log).count, 500u);

    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // é, two bytes each
    // There is no line feed at the end, and the last line is still read. The subject is cut from
    // 200 characters to 120, which is 240 bytes here, so no é is split; the date is cut from 60
    // characters to 40.
    const auto cut = parse_log("s1", sha + "\x1f" + wide + "\x1f" + std::string(60, '9'));
    ASSERT_EQ(cut.commits.size(), 1u);
    EXPECT_EQ(cut.commits[0].subject, wide.substr(0, 240));
    EXPECT_EQ(cut.commits[0].at, std::string(40, '9'));
}

// GoogleTest builds the fixture anew for each test, so commits made in one test do not show up in
// another. The runtime is declared first and therefore outlives the repository.
class GitRunTest : public ::testing::Test {
protected:
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "git-test"}};
    support::GitRepo repo_;
};

TEST_F(GitRunTest, ResolveKeepsNineVariablesAndFindsGitOnTheirPath) {
    support::TempDir bin{"corvane-git-bin"};
    support::write_script(bin / "git", "exit 0");
    // SECRET and GIT_DIR must not get through; GIT_DIR would point git at another repository
    // whatever folder it runs in. PATH appears twice on purpose: both entries are kept in order,
    // and the first is the one searched. That search has to get past a folder that does not exist
    // and an empty entry before it reaches bin.
    const auto git = Git::resolve({{"SECRET", "x"},
                                   {"LANG", "C"},
                                   {"PATH", (bin.path() / "none").string() + "::" + bin.path().string()},
                                   {"HOME", "/h"},
                                   {"PATH", "/usr/bin"},
                                   {"NO_COLOR", "1"},
                                   {"GIT_DIR", "/elsewhere"}});
    EXPECT_EQ(git.env, (std::vector<std::pair<std::string, std::string>>{
                           {"LANG", "C"},
                           {"PATH", (bin.path() / "none").string() + "::" + bin.path().string()},
                           {"HOME", "/h"},
                           {"PATH", "/usr/bin"},
                           {"NO_COLOR", "1"}}));
    EXPECT_EQ(git.program, bin.path() / "git");
    // Without a PATH there is no fallback location, so no program is found.
    EXPECT_EQ(Git::resolve({{"HOME", "/h"}}).program, std::nullopt);
}

TEST_F(GitRunTest, ReadsTheHeadAndTheCommitsSinceABase) {
    const auto base = repo_.commit("base");
    // HOME points at the scratch root so that git does not read the global configuration of
    // whoever runs the test.
    const auto git = Git::resolve({{"PATH", "/usr/bin:/bin"}, {"HOME", repo_.root().string()}});
    ASSERT_TRUE(git.program);
    EXPECT_EQ(support::run_task(runtime_, git.head(repo_.path())), base);

    const auto first = repo_.commit("first");
    const auto second = repo_.commit("second\tline");
    const auto read = support::run_task(runtime_, git.commits_since(repo_.path(), base, "s1"));
    // The base itself is left out, and the newest commit comes first.
    EXPECT_EQ(read.count, 2u);
    ASSERT_EQ(read.commits.size(), 2u);
    EXPECT_EQ(read.commits[0].sha, second);
    EXPECT_EQ(read.commits[0].short_sha, second.substr(0, 12));
    // The tab is dropped and not replaced by a space, so the two words run together.
    EXPECT_EQ(read.commits[0].subject, "secondline");
    EXPECT_EQ(read.commits[1].sha, first);

    // A base the repository does not know, a folder that is no working copy
    // and no git at all read as nothing.
    EXPECT_EQ(support::run_task(runtime_, git.commits_since(repo_.path(), sha, "s1")), NewCommits{});
    support::TempDir plain{"corvane-not-a-repo"};
    EXPECT_EQ(support::run_task(runtime_, git.head(plain.path())), std::nullopt);
    EXPECT_EQ(support::run_task(runtime_, Git::resolve({{"HOME", "/h"}}).head(repo_.path())), std::nullopt);
}

TEST_F(GitRunTest, RunsWithExactlyItsEnvironmentInTheFolderAndOnlyASuccessCounts) {
    support::TempDir bin{"corvane-git-bin"};
    // The script reports its folder, its arguments each followed by a bar, and its sorted
    // environment. The variables that the shell sets for itself are filtered out, as they say
    // nothing about what was passed. The fourth argument is the one after -C, the folder and log.
    support::write_script(bin / "git",
                          "pwd -P; printf '%s|' \"$@\"; echo; env | grep -v -E '^(PWD|OLDPWD|SHLVL|_)=' | sort\n"
                          "[ \"$4\" = fail ] && exit 3\nexit 0");
    // bin comes first so that the script is taken for git; the system folders stay on the path
    // because the script needs env, grep and sort.
    auto git = Git::resolve({{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"LANG", "C"}, {"OTHER", "1"}});
    const auto output = support::run_task(runtime_, git.run(repo_.path(), {"log", "x"}));
    ASSERT_TRUE(output);
    // pwd -P resolves symbolic links, so the expected folder must be resolved too. The -C argument
    // is expected as it was given.
    const std::string folder = std::filesystem::canonical(repo_.path()).string();
    EXPECT_EQ(*output, folder + "\n-C|" + repo_.path().string() + "|log|x|\nLANG=C\nPATH=" + bin.path().string() +
                           ":/usr/bin:/bin\n");
    // The script has already printed its report when it exits with 3, so this shows that the
    // output of a failed run is discarded.
    EXPECT_EQ(support::run_task(runtime_, git.run(repo_.path(), {"log", "fail"})), std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::gitwatch
