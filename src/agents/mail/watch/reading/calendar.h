#pragma once

// The calendar as the poll and the range order read it: a span of local
// days read in windows going outward from today, crowded windows split,
// calls and events capped, near events enriched from their full records.
// And the local-time rules: the start of a local day across clock changes,
// the days around now, an order's range, an event's start or end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/events.h"

namespace corvane::agents::google {
class Mcp;
}

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t day_secs = 86'400;
inline constexpr std::size_t most_calendar_calls = 64;
inline constexpr std::size_t crowded_items = 200;
inline constexpr std::size_t most_events = 3'000;
inline constexpr std::size_t most_full_reads = 30;

// A time zone of the system's database; cheap to copy.
class Zone {
public:
    // The computer's own.
    [[nodiscard]] static Zone local();
    // A zone by its database name ("Europe/Berlin"); none when unknown.
    [[nodiscard]] static std::optional<Zone> named(const std::string& name);

    // The offset from UTC in seconds at an instant.
    [[nodiscard]] std::int64_t offset_at(std::int64_t at) const;
    [[nodiscard]] std::chrono::year_month_day date_at(std::int64_t at) const;
    // The instant in this zone, whole seconds, with its numeric offset
    // ("+00:00", never "Z").
    [[nodiscard]] std::string rfc3339(std::int64_t at) const;

private:
    struct Held;
    explicit Zone(std::shared_ptr<Held> held) : held_{std::move(held)} {}
    std::shared_ptr<Held> held_;
};

// An instant and the zone its days are counted in.
struct LocalNow {
    Zone zone;
    std::int64_t at = 0;
};

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

// The first instant of the local day.
[[nodiscard]] std::int64_t midnight(const Zone& zone, std::chrono::year_month_day date);
// From the start of the day `back` days before today to the start of the
// day `ahead` days after it.
[[nodiscard]] Span days_around(const LocalNow& now, int back, int ahead);
enum class Reach { near, wide };
[[nodiscard]] Span reach_span(Reach reach, const LocalNow& now);

struct Moment {
    std::string text;
    std::int64_t at = 0;
    bool all_day = false;
    friend bool operator==(const Moment&, const Moment&) = default;
};
// An event's "start" or "end" (null when absent).
[[nodiscard]] std::optional<Moment> moment(const Zone& zone, const Json* value);

struct Event {
    std::string id;
    std::string fingerprint;
    Json row;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
// One item of a calendar list; none when it is not a usable event.
[[nodiscard]] std::optional<Event> event_of(const Zone& zone, const Json& item);

struct Calendar {
    Json value{};  // {"from", "to", "events"}
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool unbroken = true;
};

// The primary calendar over `span` (start not after end), or the first
// window's failure word.
[[nodiscard]] boost::asio::awaitable<std::expected<Calendar, std::string_view>> read_calendar(google::Mcp& mcp,
                                                                                             Span span, LocalNow now,
                                                                                             KnownEvents& known);

}  // namespace corvane::agents::watch
