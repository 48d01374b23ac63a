#pragma once

// toml++ 3.3.0 reaches __builtin_unreachable when it tests some non-ASCII
// characters for white space (outside strings, and after a line-ending
// backslash inside one), so a repository's config.toml could make the
// program's behaviour undefined. Every text goes through here first, and
// the parser only ever sees ASCII.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::engines {

// The same TOML document in ASCII: a non-ASCII character inside a string
// becomes its \u or \U escape (a literal string becomes the equivalent
// basic string), one in a comment is left out, and a leading byte-order
// mark goes. None when the text is not UTF-8, holds a NUL, holds a
// non-ASCII character anywhere else, where TOML allows none, or holds a
// quote right after a string's end where either string is a literal one
// (the rewriting would join them into a string the text does not hold).
[[nodiscard]] std::optional<std::string> toml_in_ascii(std::string_view text);

}  // namespace corvane::agents::engines
