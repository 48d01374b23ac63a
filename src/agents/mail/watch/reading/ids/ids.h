#pragma once

// What the mail watch accepts of the platform: Gmail message ids and
// calendar ranges. Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::agents::watch {

// The longest calendar range read at once: 92 days and one hour.
inline constexpr std::int64_t most_range_secs = 7'952'400;

// 1 to 128 ASCII letters, digits, "-" and "_".
[[nodiscard]] bool gmail_id(std::string_view text);

// The Unix seconds of an RFC 3339 date-time of at most 64 bytes
// ("YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", "T" and "Z" in either
// case); the fraction is dropped.
[[nodiscard]] std::optional<std::int64_t> instant_of(std::string_view text);

// Start and end in Unix seconds of two RFC 3339 date-times with an offset,
// each at most 64 bytes, the end later than the start: "bad_args", or
// "range_too_long" beyond `most_range_secs`.
[[nodiscard]] std::expected<std::pair<std::int64_t, std::int64_t>, std::string_view> range_of(std::string_view from,
                                                                                             std::string_view to);

}  // namespace corvane::agents::watch
