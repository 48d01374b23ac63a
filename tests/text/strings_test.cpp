#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/case.h"
#include "text/escape.h"
#include "text/trim.h"

namespace corvane::text {
namespace {

using namespace std::string_view_literals;

TEST(Trim, EachSetTakesOnlyItsOwnCharacters) {
    struct Case {
        std::string_view text;
        Spaces spaces;
        std::string_view both, start, end;
    };
    const Case cases[] = {
        {" \t\r\n\f\v x \v", ascii_space, "x", "x \v", " \t\r\n\f\v x"},
        // HTTP header values: form feed and vertical tab stay.
        {" \t\r\n\f\v x \v", " \t\r\n", "\f\v x \v", "\f\v x \v", " \t\r\n\f\v x \v"},
        {"\n\t x \t\n", " \t", "\n\t x \t\n", "\n\t x \t\n", "\n\t x \t\n"},
        {"key\r\r", "\r", "key", "key\r\r", "key"},
        {"   ", ascii_space, "", "", ""},
        {"", unicode_space, "", "", ""},
        {"\0 x\0"sv, ascii_space, "\0 x\0"sv, "\0 x\0"sv, "\0 x\0"sv},
        // Non-ASCII white space is no ASCII space.
        {"\u00a0x\u3000", ascii_space, "\u00a0x\u3000", "\u00a0x\u3000", "\u00a0x\u3000"},
        {"\u3000\u2028 x\u00a0\u205f", unicode_space, "x", "x\u00a0\u205f", "\u3000\u2028 x"},
        {"\u3000\u2028 x\u00a0\u205f", separator_space, "x", "x\u00a0\u205f", "\u3000\u2028 x"},
        // U+000B and U+0085 are White_Space, but GLib's space test leaves them.
        {"\v\u0085x\u0085\v", unicode_space, "x", "x\u0085\v", "\v\u0085x"},
        {"\v\u0085x\u0085\v", separator_space, "\v\u0085x\u0085\v", "\v\u0085x\u0085\v", "\v\u0085x\u0085\v"},
        // Ill-formed bytes are never space, not even the bytes of U+0085 and
        // U+00A0 alone or an overlong space, and a trim stops at them.
        {"\x85 x \xa0", unicode_space, "\x85 x \xa0", "\x85 x \xa0", "\x85 x \xa0"},
        {" \xc0\xa0x\xc0\xa0 ", unicode_space, "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0 ", " \xc0\xa0x\xc0\xa0"},
        {"\xe3\x80 x \x80\x80", unicode_space, "\xe3\x80 x \x80\x80", "\xe3\x80 x \x80\x80", "\xe3\x80 x \x80\x80"},
        {" \xed\xa0\x80 ", separator_space, "\xed\xa0\x80", "\xed\xa0\x80 ", " \xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{c.text}) + " in " + testing::PrintToString(std::string{c.spaces.bytes()}));
        EXPECT_EQ(trim(c.text, c.spaces), c.both);
        EXPECT_EQ(trim_start(c.text, c.spaces), c.start);
        EXPECT_EQ(trim_end(c.text, c.spaces), c.end);
    }
}

TEST(Trim, TrimsWholeSpacesAndReadsNothingPastTheText) {
    // Each text is the first `size` bytes of `bytes`: what follows must not
    // complete a character, so a cut sequence is no space.
    struct Case {
        std::string_view bytes;
        std::size_t size;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"\u3000 a b\u00a0\t", 10, "a b"},
        {"\u3000", 3, ""},
        {"\xc0\xa0", 1, "\xc0"},           // an overlong space, cut after its lead byte
        {"\xe3\x80\x80", 2, "\xe3\x80"},   // the ideographic space, cut short
        {" \xe3\x80\x80", 3, "\xe3\x80"},
        {"a\xe3\x80\x80", 3, "a\xe3\x80"},
        {"\xc0\xa0x", 3, "\xc0\xa0x"},     // overlong forms are no space either
        {"a \x80", 3, "a \x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const std::string backing{c.bytes};
        EXPECT_EQ(trim(std::string_view{backing}.substr(0, c.size), separator_space), c.trimmed);
    }
}

TEST(Lower, FoldsAsciiOnlyUnlessTheLocaleIsAsked) {
    EXPECT_EQ(lower("HTTPS://Ex\xc3\x80mple.COM"), "https://ex\xc3\x80mple.com");
    EXPECT_EQ(lower("MiXeD-09 \xc3\x80", Fold::c_locale), "mixed-09 \xc3\x80");
    std::string text{"ABC\xc3\x80z"};
    lower_in_place(text);
    EXPECT_EQ(text, "abc\xc3\x80z");
    EXPECT_EQ(lower('Q'), 'q');
    EXPECT_EQ(lower('@'), '@');
    EXPECT_EQ(lower('['), '[');

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"abc", "abcd", false},
        {"", "", true},
        {"\xc3\x80", "\xc3\xa0", false},  // À and à: not ASCII
        {"@", "`", false},                // 0x40 and 0x60 differ by the case bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{c.a}));
        EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal);
        EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.equal);
    }
}

TEST(Escape, JsonAndTomlDifferOnlyInHexCaseAndDel) {
    struct Case {
        std::string_view text, json, toml;
    };
    const Case cases[] = {
        {R"(a"b\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)", R"(\b\t\n\f\r)"},
        {"\0\x01\x1f"sv, R"(\u0000\u0001\u001f)", R"(\u0000\u0001\u001F)"},
        {"\x1b[0m", R"(\u001b[0m)", R"(\u001B[0m)"},
        {"\x7f", "\x7f", R"(\u007F)"},
        {"/ é \xc2\x85 \xff", "/ é \xc2\x85 \xff", "/ é \xc2\x85 \xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{c.text}));
        std::string json{"["};
        append_escaped(json, c.text, json_escape);
        EXPECT_EQ(json, "[" + std::string{c.json});
        std::string toml;
        append_escaped(toml, c.text, toml_escape);
        EXPECT_EQ(toml, c.toml);
    }
}

}  // namespace
}  // namespace corvane::text
