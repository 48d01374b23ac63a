/*
 * Turns a written reset date into a Unix instant, and formats an instant as local text.
 * parse_reset splits its text into date, time and zone, builds that date in up to three
 * neighbouring years and picks one of them. GLib supplies the zone offsets, while the calendar
 * arithmetic is done here on whole days since 1970. A local date-time travels as seconds counted
 * as if it were UTC until resolve turns it into a real instant. The functions keep no state
 * between calls.
 */
#include "agents/capacity/usage/usage_time.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "agents/capacity/usage/usage.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::usage {

namespace {

// unique_ptr skips its deleter for null, so an empty Zone can stand for a zone that was not found.
struct ZoneUnref {
    void operator()(GTimeZone* zone) const { g_time_zone_unref(zone); }
};
using Zone = std::unique_ptr<GTimeZone, ZoneUnref>;

// The one place the computer's zone is read: GLib follows TZ when it is set,
// else the system's zone.
Zone local_zone() { return Zone{g_time_zone_new_local()}; }

Zone utc_zone() { return Zone{g_time_zone_new_utc()}; }

// A zone of the time-zone database, spelled as the database spells it.
Zone named_zone(const std::string& name) {
    // GLib would also read a file path or a TZ rule; only database names count.
    if (name.empty() || name.front() == '/' || name.front() == ':' || name.find("..") != std::string::npos)
        return nullptr;
    Zone zone{g_time_zone_new_identifier(name.c_str())};
    // A zone that reports another identifier than the one asked for is dropped, and parse_reset
    // then tries the text as a UTC word or an abbreviation.
    if (zone && name != g_time_zone_get_identifier(zone.get())) zone.reset();
    return zone;
}

constexpr std::int64_t day_secs = 86'400;

// Rounds down where C++ division truncates toward zero, so instants before 1970 land on the right
// day: -1 second over 86,400 gives day -1, not day 0. The divisors used here are positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last and lets one formula give the day
    // of the year. January 1, 1970 becomes year 1969, day 306, and the final subtraction brings it
    // to 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    // Takes out the leap days so that plain 365-day years remain. The last term matters only on
    // the final day of a 400-year era: 146,096 - 100 + 4 - 1 = 145,999, which gives year 399,
    // while 146,000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int32_t offset_at(GTimeZone* zone, std::int64_t instant) {
    const gint interval = g_time_zone_find_interval(zone, G_TIME_TYPE_UNIVERSAL, instant);
    return g_time_zone_get_offset(zone, interval);
}

// The earliest instant whose local time in `zone` reads `local` (seconds of
// the local date-time counted as if it were UTC); none inside a gap.
std::optional<std::int64_t> resolve(GTimeZone* zone, std::int64_t local) {
    // The offset depends on the instant being sought, so the offsets in force up to two days
    // either side are gathered and each is checked against the instant it yields. With clocks
    // going from -5h to -4h at 2:00, 2:30 fits neither offset and gives none. When they go back,
    // 1:30 fits both, and -4h wins as the earlier instant.
    std::vector<std::int32_t> offsets;
    for (std::int64_t shift = -2; shift <= 2; ++shift) {
        const auto offset = offset_at(zone, local + shift * day_secs);
        if (std::ranges::find(offsets, offset) == offsets.end()) offsets.push_back(offset);
    }
    std::optional<std::int64_t> earliest;
    for (const auto offset : offsets) {
        const std::int64_t instant = local - offset;
        if (offset_at(zone, instant) != offset) continue;
        if (!earliest || instant < *earliest) earliest = instant;
    }
    return earliest;
}

// The whole text must be digits: "9th", "-9", an empty text and a number too large for unsigned
// all give none.
std::optional<unsigned> unsigned_number(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> tokens(std::string_view text) {
    // " at " and commas read as plain spaces.
    std::string base;
    base.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 4) == " at ") {
            base += ' ';
            i += 4;
        } else {
            base += text[i] == ',' ? ' ' : text[i];
            ++i;
        }
    }
    std::vector<std::string> out;
    std::string_view rest{base};
    while (true) {
        const auto start = rest.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t\r\n\f\v");
        out.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return out;
}

constexpr std::array<std::string_view, 12> month_prefixes{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::int64_t> parse_reset(std::string_view text, std::int64_t now) {
    text = text::trim(text);
    while (text.ends_with('.')) text.remove_suffix(1);

    std::optional<std::string> zone_text;
    std::string_view base = text;
    // The last opening parenthesis starts the zone, and only the text before it is split into date
    // and time.
    if (const auto open = text.rfind('('); open != std::string_view::npos) {
        auto zone = text.substr(open + 1);
        while (zone.ends_with(')')) zone.remove_suffix(1);
        zone_text = std::string{text::trim(zone)};
        base = text::trim(text.substr(0, open));
    }
    auto words = tokens(base);

    if (words.empty()) return std::nullopt;
    const auto month_word = text::lower(words[0]);
    unsigned month = 0;
    for (std::size_t i = 0; i < month_prefixes.size() && month == 0; ++i)
        if (month_word.starts_with(month_prefixes[i])) month = static_cast<unsigned>(i + 1);
    if (month == 0 || words.size() < 3) return std::nullopt;
    const auto day = unsigned_number(words[1], true);
    if (!day) return std::nullopt;
    auto time = text::lower(words[2]);
    std::vector<std::string> rest(words.begin() + 3, words.end());
    // Joins a separate marker to the time, so "4:59 pm" and "4:59pm" go through the same parsing
    // below. It must leave the list first, or it would be taken for part of the zone.
    if (!rest.empty() && rest.front().size() == 2) {
        const auto marker = text::lower(rest.front());
        if (marker == "am" || marker == "pm") {
            time += marker;
            rest.erase(rest.begin());
        }
    }
    // Words left after the time name the zone only when no parenthesis gave one; otherwise they
    // are ignored.
    if (!zone_text && !rest.empty()) {
        std::string joined;
        for (const auto& word : rest) joined += (joined.empty() ? "" : " ") + word;
        zone_text = std::move(joined);
    }

    enum class Half { none, morning, afternoon } half = Half::none;
    if (time.ends_with("pm")) {
        half = Half::afternoon;
        time.resize(time.size() - 2);
    } else if (time.ends_with("am")) {
        half = Half::morning;
        time.resize(time.size() - 2);
    }
    std::optional<unsigned> hour;
    std::optional<unsigned> minute = 0U;
    if (const auto colon = time.find(':'); colon != std::string::npos) {
        hour = unsigned_number(std::string_view{time}.substr(0, colon), false);
        minute = unsigned_number(std::string_view{time}.substr(colon + 1), false);
    } else {
        hour = unsigned_number(time, false);
    }
    if (!hour || !minute) return std::nullopt;
    // Twelve is the exception on both halves: 12pm stays 12 and 12am becomes 0, while 4pm becomes
    // 16. A time such as 16:59pm turns into hour 28 and is refused below.
    if (half == Half::afternoon && *hour != 12) *hour += 12;
    if (half == Half::morning && *hour == 12) *hour = 0;
    if (*hour >= 24 || *minute >= 60) return std::nullopt;

    Zone zone;
    bool abbreviation = false;
    if (!zone_text) {
        zone = local_zone();
    } else if ((zone = named_zone(*zone_text))) {
    } else if (const auto word = text::lower(*zone_text); word == "z" || word == "utc" || word == "gmt") {
        zone = utc_zone();
    } else {
        // Any other zone text is taken as an abbreviation in the computer's own zone, and the loop
        // below accepts a year only if that zone shows it at the resulting instant. In New York,
        // "EST" with a July date therefore matches no year, because EDT is shown then.
        zone = local_zone();
        abbreviation = true;
    }
    if (!zone) return std::nullopt;

    // This is the year in UTC, which near New Year can differ by one from the year in the zone;
    // the loop covers both neighbours.
    const std::int64_t year = civil_from_days(floor_div(now, day_secs)).year;
    std::optional<std::int64_t> last;
    for (std::int64_t candidate_year = year - 1; candidate_year <= year + 1; ++candidate_year) {
        // February 29 is skipped here in years that are not leap years.
        if (candidate_year < 1 || candidate_year > 9999 ||
            !g_date_valid_dmy(static_cast<GDateDay>(*day), static_cast<GDateMonth>(month),
                              static_cast<GDateYear>(candidate_year)))
            continue;
        const std::int64_t local =
            days_from_civil(candidate_year, month, *day) * day_secs + *hour * 3600 + *minute * 60;
        const auto instant = resolve(zone.get(), local);
        if (!instant) continue;
        if (abbreviation) {
            const gint interval = g_time_zone_find_interval(zone.get(), G_TIME_TYPE_UNIVERSAL, *instant);
            const char* shown = g_time_zone_get_abbreviation(zone.get(), interval);
            if (shown == nullptr || g_ascii_strcasecmp(shown, zone_text->c_str()) != 0) continue;
        }
        // Years run upward, so the first hit is the earliest acceptable one. On January 5, "Dec
        // 31" passes over last year's date, five days old, and gives this year's.
        if (*instant >= now - day_secs) return instant;
        // Kept for when no later year qualifies. In mid-2025 "Feb 29" exists only in 2024 among
        // the three years, so that past instant is returned.
        last = instant;
    }
    return last;
}

std::string local_time_text(std::int64_t at) {
    const auto zone = local_zone();
    const std::int32_t offset = offset_at(zone.get(), at);
    const std::int64_t local = at + offset;
    const auto date = civil_from_days(floor_div(local, day_secs));
    // Flooring keeps this within 0 to 86,399 even when the local time falls before 1970.
    const std::int64_t of_day = local - floor_div(local, day_secs) * day_secs;
    const auto hour = static_cast<int>(of_day / 3600);
    const auto minute = static_cast<int>(of_day / 60 % 60);
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    // The sign is printed separately, so hours and minutes come from the absolute value: -12,600
    // seconds reads as -03:30.
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{} {} at {}:{:02} {} {}{:02}:{:02}", month_names.at(date.month - 1), date.day, twelve, minute,
                       hour < 12 ? "AM" : "PM", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

}  // namespace corvane::agents::usage
