#pragma once

// The small text helpers every mail, calendar and document reader uses:
// one-line forms, clipping by characters, the header block and HTML part of
// a Gmail raw message, and the received time of a Date header. Pure
// functions; lengths are counted in characters and never cut one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::watch {

// (name, value) in the order of the block: names lower-cased, values
// trimmed, repeated names kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One window of a split time range, in Unix seconds; `after` is true for
// the windows that lie after the pivot.
struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool after = false;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Clipped {
    std::string text;
    bool clipped = false;
    friend bool operator==(const Clipped&, const Clipped&) = default;
};

enum class Break : std::uint8_t { line, blank };

// The longest header block read of a raw message.
inline constexpr std::size_t most_header_bytes = 65'536;
// The longest one-line text.
inline constexpr std::size_t most_line_chars = 300;

// The header block of a Gmail raw message (the whole message in URL-safe
// Base64): only the bytes up to the blank line are decoded, and none past
// 64 KiB. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::optional<std::string> header_block(std::string_view raw);
[[nodiscard]] HeaderList headers(std::string_view block);
// The first value named exactly `name` (lower case, as `headers` gives).
[[nodiscard]] std::optional<std::string> header(const HeaderList& list, std::string_view name);
// The text of the first HTML part of a Gmail raw message that is not an
// attachment; nothing when it is blank or cannot be decoded.
[[nodiscard]] std::optional<std::string> html_part(std::string_view raw);

[[nodiscard]] bool looks_html(std::string_view text);
// Controls made spaces, whitespace runs folded to one space, trimmed, at
// most 300 characters.
[[nodiscard]] std::string plain_line(std::string_view text);
// Without zero-width characters, byte-order marks and soft hyphens.
[[nodiscard]] std::string plain_text(std::string_view text);
// Ends `out` with a line break or an empty line; never at its very start.
void break_line(std::string& out, Break kind);
[[nodiscard]] Clipped clip(std::string_view text, std::size_t count);

// Windows of at most 31 days from `pivot` (clamped into the range) forward
// to `end`, then back to `start`, each direction nearest the pivot first.
// `start` must not be after `end`.
[[nodiscard]] std::vector<Window> pieces(std::int64_t start, std::int64_t end, std::int64_t pivot);

// A Date header as RFC 3339 in UTC written with "+00:00", or nothing.
[[nodiscard]] std::optional<std::string> received_of(std::string_view date);

}  // namespace corvane::agents::watch
