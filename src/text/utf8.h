#pragma once

// UTF-8 checks and lossy conversion of bytes from outside: file names, child
// output, files, environment values.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::text {

// A NUL byte is either ill-formed (GLib's rule: text handed to C strings and
// JSON) or a character like any other (byte strings such as paths and output).
enum class Nul : std::uint8_t { ill_formed, text };
// `full`: well-formed UTF-8 (no overlong forms, surrogates or points past
// U+10FFFF). `shape`: only lead and continuation bytes are checked, so those
// three pass; the process tables read from /proc were always checked so.
enum class Check : std::uint8_t { full, shape };
// What one U+FFFD stands in for: each ill-formed byte, or a broken sequence
// with the continuation bytes its lead byte announced.
enum class Replace : std::uint8_t { each_byte, each_sequence };

struct Utf8 {
    Nul nul = Nul::ill_formed;
    Check check = Check::full;
    Replace replace = Replace::each_byte;
};

[[nodiscard]] bool valid_utf8(std::string_view bytes, Utf8 rules = {});
// `bytes` with U+FFFD in place of what is ill-formed.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes, Utf8 rules = {});

// The first `count` characters of UTF-8 text, a character being a byte and
// the continuation bytes after it: no character is cut.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);

}  // namespace corvane::text
