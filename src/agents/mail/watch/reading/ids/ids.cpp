#include "agents/mail/watch/reading/ids/ids.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace corvane::agents::watch {

namespace {

constexpr std::size_t most_time_bytes = 64;

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::optional<std::int64_t> instant_of(std::string_view text) {
    if (text.size() > most_time_bytes) return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !is(text, 4, '-') || !is(text, 7, '-') ||
        !(is(text, 10, 'T') || is(text, 10, 't')) || !is(text, 13, ':') || !is(text, 16, ':'))
        return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::nullopt;
    std::size_t at = 19;
    if (is(text, at, '.')) {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    std::int64_t offset = 0;
    if ((is(text, at, 'Z') || is(text, at, 'z')) && at + 1 == text.size()) {
        offset = 0;
    } else if ((is(text, at, '+') || is(text, at, '-')) && at + 6 == text.size()) {
        const auto off_hour = digits(text, at + 1, 2);
        const auto off_minute = digits(text, at + 4, 2);
        if (!off_hour || !off_minute || !is(text, at + 3, ':') || *off_hour > 23 || *off_minute > 59)
            return std::nullopt;
        offset = (*off_hour * 3600 + *off_minute * 60) * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    return days * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
}

bool gmail_id(std::string_view text) {
    return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string_view> range_of(std::string_view from,
                                                                               std::string_view to) {
    const auto start = instant_of(from);
    const auto end = instant_of(to);
    if (!start || !end || *end <= *start) return std::unexpected(std::string_view{"bad_args"});
    if (*end - *start > most_range_secs) return std::unexpected(std::string_view{"range_too_long"});
    return std::pair{*start, *end};
}

}  // namespace corvane::agents::watch
