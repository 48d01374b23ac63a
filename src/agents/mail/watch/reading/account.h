#pragma once

// One poll's reading of an account's new mail (ids since a time, a metadata
// read of each, the meetings of the next two hours) and the bodies of a
// few chosen messages for sorting, with the small choices around them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/reading/text.h"

namespace corvane::agents::google {
class Mcp;
}

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::watch {

inline constexpr std::size_t most_search_pages = 4;
inline constexpr int search_page_size = 50;
inline constexpr std::size_t most_page_token_bytes = 512;
inline constexpr std::size_t most_new_reads = 25;
inline constexpr std::size_t most_body_reads = 5;
inline constexpr std::chrono::seconds full_read_deadline{20};
inline constexpr std::chrono::seconds raw_read_budget{40};
inline constexpr std::chrono::seconds most_raw_read{20};
inline constexpr std::size_t most_kept_body_chars = 4'000;
inline constexpr std::size_t most_chosen_bodies = 5;

struct ReadWindow {
    std::int64_t after = 0;  // mail received after it, Unix seconds
    std::int64_t now = 0;
};

struct Read {
    std::vector<Json> rows{};
    std::vector<std::string> read{};
    std::vector<Json> held{};
    std::optional<std::vector<Json>> meetings{};
    std::optional<Calendar> calendar{};
    bool complete = false;
    bool needs_sign_in = false;
};

// Stops at the first "needs_sign_in"; drops the event details of events
// that ended two days before `window.now` or earlier.
[[nodiscard]] boost::asio::awaitable<Read> read_account(google::Mcp& mcp, ReadWindow window,
                                                        std::set<std::string, std::less<>> pass_over,
                                                        KnownEvents& known, Snippet snippet);

// The text of at most 5 messages and, for those without attachments, their
// Cc and mailing-list facts, the raw reads within `budget` on `clock`.
[[nodiscard]] boost::asio::awaitable<Bodies> read_bodies(google::Mcp& mcp, std::vector<std::string> ids,
                                                         rt::Clock& clock);
[[nodiscard]] boost::asio::awaitable<Bodies> read_bodies_within(google::Mcp& mcp, std::vector<std::string> ids,
                                                                std::chrono::nanoseconds budget, rt::Clock& clock);

[[nodiscard]] std::vector<std::string> ids_of(const std::vector<Json>& rows);
// The first 5 ids of rows outside Gmail's social, forum, promotion and
// update categories.
[[nodiscard]] std::vector<std::string> server_bodies(const std::vector<Json>& rows);
// The first 5 ids whose verdict asks for the body.
[[nodiscard]] std::vector<std::string> bodies_wanted(const std::vector<Json>& rows,
                                                     const std::map<std::string, Json, std::less<>>& verdicts);
// The trimmed, non-empty values of every header named exactly `name`.
[[nodiscard]] std::vector<std::string> all_of(const HeaderList& list, std::string_view name);
// A plan's message ids, or "bad_args" when any is not one.
[[nodiscard]] std::expected<std::vector<std::string>, std::string_view> message_ids(const Json& ids);

}  // namespace corvane::agents::watch
