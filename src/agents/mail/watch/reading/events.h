#pragma once

// Event details: what an event's full record adds to the calendar's list
// (join link, place, busy state), cached per account while the event's
// start, end and description stay the same; and the meetings of the next
// two hours that every poll reports.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/reading/tools.h"

namespace corvane::agents::google {
class Mcp;
}

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

// An entry is dropped once its event ended this long ago.
inline constexpr std::int64_t known_keep_secs = 172'800;
inline constexpr std::int64_t upcoming_secs = 7'200;
inline constexpr std::size_t most_upcoming = 20;

struct Detail {
    std::optional<std::string> join{};
    std::optional<std::string> location{};
    std::optional<std::string> transparency{};
    friend bool operator==(const Detail&, const Detail&) = default;
};

struct Known {
    std::string fingerprint{};
    std::optional<std::string> join{};
    std::optional<std::string> location{};
    std::optional<std::string> transparency{};
    std::int64_t until = 0;  // the event's end, Unix seconds
    friend bool operator==(const Known&, const Known&) = default;
};

// One account's event details by event id.
using KnownEvents = std::map<std::string, Known, std::less<>>;

// Every account's event details, for the life of the process. A reading
// takes its account's out and puts it back; the lock is held only for that.
struct Joins {
    std::mutex mutex;
    std::optional<std::map<std::string, KnownEvents, std::less<>>> accounts{};  // guarded by mutex
};
[[nodiscard]] Joins& JOINS();

// The account's details, which leave the store (empty when none were kept).
[[nodiscard]] KnownEvents take_joins(std::string_view account);
// The details become the account's, replacing any kept meanwhile.
void keep_joins(std::string_view account, KnownEvents known);

// "A|B|h": h the SipHash-1-3 (zero key) of the value's text and 0xFF, in
// hexadecimal; a value that is not a string hashes as "".
[[nodiscard]] std::string fingerprint(std::string_view a, std::string_view b, const Json* value);

// An event's valid id: 1 to 256 ASCII letters, digits, "-", ".", "@", "_".
[[nodiscard]] bool event_id(std::string_view text);

// The "dateTime" of an event's "start" or "end" (null when absent).
[[nodiscard]] std::optional<std::string> date_time(const Json* value);
[[nodiscard]] Detail detail_of(const Json& event);

// The full record of an event of the primary calendar; a reply for another
// event is a call failure.
[[nodiscard]] boost::asio::awaitable<std::expected<Detail, ToolFailure>> fetch_detail(google::Mcp& mcp,
                                                                                     std::string event_id);

// The meeting rows of the two hours after `now`; none when the calendar
// could not be listed.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<Json>>> upcoming(google::Mcp& mcp, KnownEvents& known,
                                                                               std::int64_t now);

// RFC 3339 in UTC with the letter Z.
[[nodiscard]] std::string utc_z(std::int64_t at);

}  // namespace corvane::agents::watch
