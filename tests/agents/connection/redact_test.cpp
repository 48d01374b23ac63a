/*
 * Checks how trailing output is cut to a number of lines and stripped of lines that look secret.
 * The first test runs redact_tail over a table of texts, the second tries the line check,
 * looks_secret, on single lines.
 */
#include "agents/runtime/redact.h"

#include <gtest/gtest.h>

namespace corvane::agents {
namespace {

TEST(RedactTail, KeepsTheLastLinesThenDropsSecretLooking) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t lines;
        std::vector<std::string> kept;
    };
    // In the last case Monkeys and SECRETARY go too, since key and secret match inside longer
    // words.
    const Case cases[] = {
        // The count is taken before secret lines go: fewer may come back.
        {"last five of ten", "1\n2\n3\n4\n5\n6\n7 token\n8\n9\n10\n", 5, {"6", "8", "9", "10"}},
        {"crlf and no final line feed", "a\r\nb\r\nc", 2, {"b", "c"}},
        {"interior empty lines stay", "a\n\nb\n", 3, {"a", "", "b"}},
        {"fewer lines than asked", "only\n", 20, {"only"}},
        {"empty text", "", 5, {}},
        {"n of zero", "a\nb\n", 0, {}},
        {"secrets in any case and inside words",
         "Authorization: Bearer abc\nexport OPENAI_API_KEY=sk-1\nMonkeys are fine\nSECRETARY\nplain\n", 10,
         {"plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_tail(c.text, c.lines), c.kept);
    }
}

TEST(LooksSecret, MatchesTheFiveWordsAsSubstringsIgnoringAsciiCase) {
    for (auto line : {"authorization", "x-TOKEN-y", "keyboard", "Secret", "BeArEr x"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(looks_secret(line));
    }
    // Spaces break a word up, and é is no ASCII letter, so ignoring case does not turn sécrét into
    // secret.
    for (auto line : {"", "tok en", "k e y", "ordinary output", "sécrét"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(looks_secret(line));
    }
}

}  // namespace
}  // namespace corvane::agents
