/*
 * Pins which characters quoted_literal escapes and in which form.
 */
#include "web/text.h"

#include <gtest/gtest.h>

namespace corvane::web {
namespace {

TEST(QuotedLiteral, EscapesEveryControlCharacter) {
    struct Case {
        std::string_view text, quoted;
    };
    // The explicit length keeps the NUL in the view. Escaping ends at U+009F; U+00A0, one higher,
    // passes unchanged, and so does a lone lead byte.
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

}  // namespace
}  // namespace corvane::web
