/*
 * Runs tables of byte strings through the UTF-8 validity check and the lossy conversion, one table
 * for each set of rules. A shared helper also feeds each lossy result back into the validity check
 * under the same rules, so a replacement text that those rules refuse fails the test. The last
 * test covers cutting a text after a number of characters.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::text {
namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

// One row: the bytes, whether they are valid, and their lossy form, under one
// set of rules.
struct Case {
    // A row with a NUL inside needs the s suffix: a plain literal would end at the NUL.
    std::string bytes;
    bool valid;
    std::string lossy;
};

void check(const std::vector<Case>& cases, Utf8 rules) {
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.bytes, rules), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes, rules), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(valid_utf8(lossy_utf8(c.bytes, rules), rules)) << testing::PrintToString(c.bytes);
    }
}

// Each ill-formed byte gets its own U+FFFD here, so the three bytes of a surrogate give three. In
// E2 41 just the lead byte is replaced and the A stays.
TEST(Utf8, GlibRulesTakeNulForIllFormed) {
    check({
              {"", true, ""},
              {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
              {"oops\xff\n", false, "oops" + fffd + "\n"},
              {"\xff\xfe", false, fffd + fffd},
              {"a\0b"s, false, "a" + fffd + "b"},
              {"\xED\xA0\x80", false, fffd + fffd + fffd},     // a surrogate
              {"\xC0\xAF", false, fffd + fffd},                // an overlong form
              {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
              {"ab\xE2\x82", false, "ab" + fffd + fffd},       // cut short at the end
              {"\xE2\x41", false, fffd + "A"},
          },
          {});
}

TEST(Utf8, NulAsTextKeepsIt) {
    check({
              {"a\0b"s, true, "a\0b"s},
              {"b\xff\0"s, false, "b" + fffd + "\0"s},
              {"\0\xC0\xAF\0"s, false, "\0"s + fffd + fffd + "\0"s},
              {"caf\xE9.txt", false, "caf" + fffd + ".txt"},
              {"\xED\xA0\x80", false, fffd + fffd + fffd},
              {"ab\xE2\x82", false, "ab" + fffd + fffd},
          },
          {.nul = Nul::text});
}

// The bytes need to fit the pattern of lead and continuation bytes, whatever code point they give:
// C0 AF passes, while E2 41 82 fails because 41 is no continuation byte.
TEST(Utf8, ShapeCheckPassesOverlongFormsSurrogatesAndHighPoints) {
    check({
              {"a\0b"s, true, "a\0b"s},
              {"\xC0\xAF", true, "\xC0\xAF"},
              {"\xED\xA0\x80", true, "\xED\xA0\x80"},
              {"\xF4\x90\x80\x80", true, "\xF4\x90\x80\x80"},
              {"\xF8\x80", false, fffd + fffd},
              {"/bin/x\xff", false, "/bin/x" + fffd},
              {"ab\xE2\x82", false, "ab" + fffd + fffd},
              {"\xE2\x41\x82", false, fffd + "A" + fffd},
          },
          {.nul = Nul::text, .check = Check::shape});
}

// E2 announces two continuation bytes, so a text ending in E2 82 gets one U+FFFD here and two
// under the other rules. No more than the announced number is taken: in E2 82 82 82 the fourth
// byte is replaced by itself.
TEST(Utf8, EachSequenceTakesTheAnnouncedContinuationBytesWithIt) {
    check({
              {"bad \xff byte", false, "bad " + fffd + " byte"},
              {"ab\xE2\x82", false, "ab" + fffd},
              {"\xED\xA0\x80!", false, fffd + "!"},
              {"\xF0\x80\x80\x80", false, fffd},
              {"\xC0\x80", false, fffd + fffd},  // C0 announces nothing
              {"\xE2\x41", false, fffd + "A"},
              {"\xE2\x82\x82\x82", false, "\xE2\x82\x82" + fffd},
              {"a\0b"s, true, "a\0b"s},
          },
          {.nul = Nul::text, .replace = Replace::each_sequence});
}

// The count is in characters: four of "caf\xC3\xA9s" are five bytes. A count past the end gives
// the whole text.
TEST(Utf8, FirstCharsNeverCutsACharacter) {
    EXPECT_EQ(first_chars("caf\xC3\xA9s", 4), "caf\xC3\xA9");
    EXPECT_EQ(first_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    EXPECT_EQ(first_chars("ab", 0), "");
    // A stray continuation byte stays with the character before it.
    EXPECT_EQ(first_chars("a\x80\x80" "b", 1), "a\x80\x80");
}

}  // namespace
}  // namespace corvane::text
