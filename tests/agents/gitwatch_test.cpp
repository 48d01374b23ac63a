// Reading git's answers about a working folder's commits.

#include <string>

#include <gtest/gtest.h>

#include "agents/gitwatch.h"

namespace corvane::agents::gitwatch {
namespace {

TEST(GitWatch, HeadIsAFortyDigitCommitName) {
    // Sixteen, sixteen and eight digits make 40, in both letter cases. The cases below vary it by
    // one digit less, one more, a non-hex letter and surrounding whitespace.
    const std::string sha = "0123456789abcdef0123456789ABCDEF01234567";
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {sha, true}, {" \n" + sha + "\n", true}, {sha.substr(1), false}, {sha + "0", false},
        {"g" + sha.substr(1), false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_head(c.text).has_value(), c.accepted);
    }
}

TEST(GitWatch, LogKeepsTheFirstTwentyAndCountsEveryCommitLine) {
    std::string log;
    for (int i = 0; i < 25; ++i) {
        // Cycles through a to f, so each name stays valid hex.
        const auto digit = static_cast<char>('a' + i % 6);
        log += std::string(40, digit) + "\x1f" + "subject " + std::to_string(i) + "\x1f" + "2026-01-01T00:00:00+00:00\n";
        if (i == 3) log += "not a commit line\n";
    }
    const auto read = parse_log(log);
    // All 25 commits count though 20 are kept. The stray line after the fourth commit is neither
    // counted nor kept.
    EXPECT_EQ(read.count, 25u);
    ASSERT_EQ(read.commits.size(), 20u);
    EXPECT_EQ(read.commits[0],
              (Commit{.sha = std::string(40, 'a'), .short_sha = "aaaaaaa", .subject = "subject 0",
                      .at = "2026-01-01T00:00:00+00:00"}));
    // A subject may hold the separator; the date is after the last one.
    const auto odd = parse_log(std::string(40, 'b') + "\x1f" + "a\x1f" + "b\x1f" + "when");
    ASSERT_EQ(odd.commits.size(), 1u);
    // The literal is split because a hex escape takes every hex digit that follows, and b would
    // become part of it.
    EXPECT_EQ(odd.commits[0].subject, "a\x1f" "b");
    EXPECT_EQ(odd.commits[0].at, "when");
    // Only the first 500 lines are read.
    std::string long_log;
    for (int i = 0; i < 600; ++i) long_log += std::string(40, 'c') + "\x1fs\x1f" + "t\n";
    // Of 600 valid lines the last 100 are left out of the count too.
    EXPECT_EQ(parse_log(long_log).count, 500u);
}

}  // namespace
}  // namespace corvane::agents::gitwatch
