#include "web/text.h"

#include <gtest/gtest.h>

namespace corvane::web {
namespace {

TEST(QuotedLiteral, EscapesEveryControlCharacter) {
    struct Case {
        std::string_view text, quoted;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view{"\0", 1}, R"("\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x80|\xc2\x9f", R"("\u{80}|\u{9f}")"},
        {"\xc2\xa0 é ✓", "\"\xc2\xa0 é ✓\""},
        {"\xc2", "\"\xc2\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.quoted) << c.quoted;
}

TEST(TrimUnicodeSpace, TrimsWholeSpacesAndReadsNothingPastTheText) {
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
        EXPECT_EQ(trim_unicode_space(std::string_view{backing}.substr(0, c.size)), c.trimmed);
    }
}

}  // namespace
}  // namespace corvane::web
