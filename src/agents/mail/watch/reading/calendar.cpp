#include "agents/mail/watch/reading/calendar.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/runtime/fields/json_fields.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;
using std::chrono::year_month_day;

constexpr int first_year = 1;
constexpr int last_year = 9'999;

std::int64_t days_of(year_month_day date) { return std::chrono::sys_days{date}.time_since_epoch().count(); }

bool formable(year_month_day date) {
    return date.ok() && static_cast<int>(date.year()) >= first_year && static_cast<int>(date.year()) <= last_year;
}

std::string_view calendar_text(const Json& object, std::string_view key) {
    const auto* found = fields::text_member(object, key);
    return found != nullptr ? std::string_view{*found} : std::string_view{};
}

// A whole number of `least` to `most` digits, all of `text`.
std::optional<unsigned> calendar_number(std::string_view text, std::size_t least, std::size_t most) {
    unsigned value = 0;
    if (text.size() < least || text.size() > most) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "%Y-%m-%d": four digits of year, one or two of month and of day.
std::optional<year_month_day> calendar_date(std::string_view text) {
    const auto first = text.find('-');
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto year = calendar_number(text.substr(0, first), 4, 4);
    const auto month = calendar_number(text.substr(first + 1, second - first - 1), 1, 2);
    const auto day = calendar_number(text.substr(second + 1), 1, 2);
    if (!year || !month || !day) return std::nullopt;
    const year_month_day date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                              std::chrono::day{*day}};
    if (!formable(date)) return std::nullopt;
    return date;
}

std::string date_text(year_month_day date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

struct Queued {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool after = true;
};

}  // namespace

struct Zone::Held {
    explicit Held(GTimeZone* zone) : zone{zone} {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { g_time_zone_unref(zone); }
    GTimeZone* zone;
};

Zone Zone::local() { return Zone{std::make_shared<Held>(g_time_zone_new_local())}; }

std::optional<Zone> Zone::named(const std::string& name) {
    GTimeZone* zone = g_time_zone_new_identifier(name.c_str());
    if (zone == nullptr) return std::nullopt;
    return Zone{std::make_shared<Held>(zone)};
}

std::int64_t Zone::offset_at(std::int64_t at) const {
    const int interval = g_time_zone_find_interval(held_->zone, G_TIME_TYPE_UNIVERSAL, at);
    return interval < 0 ? 0 : g_time_zone_get_offset(held_->zone, interval);
}

year_month_day Zone::date_at(std::int64_t at) const {
    const std::int64_t local = at + offset_at(at);
    return year_month_day{std::chrono::sys_days{std::chrono::days{local >= 0 ? local / day_secs
                                                                             : -((-local + day_secs - 1) / day_secs)}}};
}

std::string Zone::rfc3339(std::int64_t at) const {
    const std::int64_t offset = offset_at(at);
    const std::chrono::sys_seconds local{std::chrono::seconds{at + offset}};
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const year_month_day date{day};
    const std::chrono::hh_mm_ss time{local - day};
    const std::int64_t size = offset < 0 ? -offset : offset;
    return fmt::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", date_text(date), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), offset < 0 ? '-' : '+', size / 3600,
                       size % 3600 / 60);
}

std::int64_t midnight(const Zone& zone, year_month_day date) {
    const std::int64_t day_start = days_of(date) * day_secs;
    // A local time maps to every instant whose own offset leads back to it:
    // none inside a gap, two inside an overlap (the earlier wins). The
    // offsets that can apply are those in force within two days around.
    for (std::int64_t hour = 0; hour <= 3; ++hour) {
        const std::int64_t local = day_start + hour * 3600;
        std::optional<std::int64_t> found;
        for (std::int64_t probe = -2; probe <= 2; ++probe) {
            const std::int64_t offset = zone.offset_at(local + probe * day_secs);
            const std::int64_t instant = local - offset;
            if (zone.offset_at(instant) == offset && (!found || instant < *found)) found = instant;
        }
        if (found) return *found;
    }
    return day_start;
}

Span days_around(const LocalNow& now, int back, int ahead) {
    const auto today = now.zone.date_at(now.at);
    const auto shifted = [&](int days) {
        const year_month_day date{std::chrono::sys_days{today} + std::chrono::days{days}};
        return formable(date) ? date : today;
    };
    return {.start = midnight(now.zone, shifted(-back)), .end = midnight(now.zone, shifted(ahead))};
}

Span reach_span(Reach reach, const LocalNow& now) {
    return reach == Reach::wide ? days_around(now, 90, 365) : days_around(now, 1, 7);
}

std::optional<Moment> moment(const Zone& zone, const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (const auto* at = fields::member(*value, "dateTime"); at != nullptr && at->is_string()) {
        const auto& text = at->get_ref<const std::string&>();
        const auto instant = instant_of(text);
        if (!instant) return std::nullopt;
        return Moment{.text = text, .at = *instant, .all_day = false};
    }
    const auto* day = fields::member(*value, "date");
    if (day == nullptr || !day->is_string()) return std::nullopt;
    const auto date = calendar_date(day->get_ref<const std::string&>());
    if (!date) return std::nullopt;
    return Moment{.text = date_text(*date), .at = midnight(zone, *date), .all_day = true};
}

std::optional<Event> event_of(const Zone& zone, const Json& item) {
    const auto id = calendar_text(item, "id");
    if (!event_id(id) || calendar_text(item, "status") == "cancelled") return std::nullopt;
    auto start = moment(zone, fields::member(item, "start"));
    auto end = moment(zone, fields::member(item, "end"));
    if (!start || !end || end->at < start->at || start->all_day != end->all_day) return std::nullopt;
    Json row = Json::object();
    row["id"] = id;
    row["title"] = plain_line(calendar_text(item, "summary"));
    row["start"] = start->text;
    row["end"] = end->text;
    row["all_day"] = start->all_day;
    if (const auto status = calendar_text(item, "status"); status == "confirmed" || status == "tentative")
        row["status"] = status;
    if (const auto shown = calendar_text(item, "transparency"); shown == "opaque" || shown == "transparent")
        row["transparency"] = shown;
    return Event{.id = std::string{id},
                 .fingerprint = fingerprint(start->text, end->text, fields::member(item, "description")),
                 .row = std::move(row),
                 .start = start->at,
                 .end = end->at};
}

asio::awaitable<std::expected<Calendar, std::string_view>> read_calendar(google::Mcp& mcp, Span span, LocalNow now,
                                                                        KnownEvents& known) {
    const Span near = days_around(now, 1, 14);
    const std::int64_t pivot = std::clamp(near.start, span.start, span.end);
    std::deque<Queued> queue;
    for (const auto& window : pieces(span.start, span.end, pivot))
        queue.push_back({.start = window.start, .end = window.end, .after = window.after});
    Span covered{.start = pivot, .end = pivot};
    std::vector<Event> events;
    std::set<std::string, std::less<>> kept_ids;
    std::string_view word = call_failed;
    bool unbroken = true;
    std::size_t calls = 0;
    while (!queue.empty()) {
        if (calls == most_calendar_calls) {
            unbroken = false;
            break;
        }
        const Queued window = queue.front();
        queue.pop_front();
        Json arguments = Json::object();
        arguments["calendarId"] = "primary";
        arguments["timeMin"] = now.zone.rfc3339(window.start);
        arguments["timeMax"] = now.zone.rfc3339(window.end);
        ++calls;
        auto listed = co_await tool(mcp, "calendar_listEvents", std::move(arguments));
        if (!listed) {
            word = to_message(listed.error());
            unbroken = false;
            break;
        }
        if (!listed->is_array() && !listed->is_null()) {
            unbroken = false;
            break;
        }
        if (listed->is_array() && listed->size() >= crowded_items && window.end - window.start > day_secs) {
            const std::int64_t middle = window.start + (window.end - window.start) / 2;
            const Queued earlier{.start = window.start, .end = middle, .after = window.after};
            const Queued later{.start = middle, .end = window.end, .after = window.after};
            // The half nearer the pivot is read first.
            queue.push_front(window.after ? later : earlier);
            queue.push_front(window.after ? earlier : later);
            continue;
        }
        std::vector<Event> found;
        std::set<std::string, std::less<>> seen;
        if (listed->is_array()) {
            for (const auto& item : *listed) {
                auto event = event_of(now.zone, item);
                if (!event || kept_ids.contains(event->id) || !seen.insert(event->id).second) continue;
                found.push_back(std::move(*event));
            }
        }
        if (found.size() + events.size() > most_events) break;
        for (auto& event : found) {
            kept_ids.insert(event.id);
            events.push_back(std::move(event));
        }
        if (window.after) {
            covered.end = window.end;
        } else {
            covered.start = window.start;
        }
    }
    if (covered.start == covered.end) co_return std::unexpected(word);
    std::ranges::sort(events, [](const Event& a, const Event& b) {
        return std::tie(a.start, a.end, a.id) < std::tie(b.start, b.end, b.id);
    });

    const auto cached = [&known](const Event& event) -> const Known* {
        const auto found = known.find(event.id);
        return found != known.end() && found->second.fingerprint == event.fingerprint ? &found->second : nullptr;
    };
    std::vector<const Event*> candidates;
    for (const auto& event : events)
        if (event.end > near.start && event.start < near.end && cached(event) == nullptr)
            candidates.push_back(&event);
    // Events still to come first; each group stays in start order.
    std::ranges::stable_partition(candidates, [&now](const Event* event) { return event->end > now.at; });
    if (candidates.size() > most_full_reads) candidates.resize(most_full_reads);
    for (const auto* event : candidates) {
        auto id = event->id;
        auto detail = co_await fetch_detail(mcp, std::move(id));
        if (detail) {
            known.insert_or_assign(event->id, Known{.fingerprint = event->fingerprint,
                                                    .join = std::move(detail->join),
                                                    .location = std::move(detail->location),
                                                    .transparency = std::move(detail->transparency),
                                                    .until = event->end});
        } else if (detail.error() == ToolFailure::needs_sign_in) {
            break;
        }
    }

    Json rows = Json::array();
    for (const auto& event : events) {
        Json row = event.row;
        if (const auto* entry = cached(event)) {
            if (entry->join) row["join"] = Json{{"url", *entry->join}, {"app", app_of(*entry->join)}};
            if (entry->location) row["location"] = *entry->location;
            if (entry->transparency && !row.contains("transparency")) row["transparency"] = *entry->transparency;
        }
        rows.push_back(std::move(row));
    }
    Calendar calendar{.from = covered.start, .to = covered.end, .unbroken = unbroken};
    calendar.value = Json::object();
    calendar.value["from"] = now.zone.rfc3339(covered.start);
    calendar.value["to"] = now.zone.rfc3339(covered.end);
    calendar.value["events"] = std::move(rows);
    co_return calendar;
}

}  // namespace corvane::agents::watch
