#pragma once

// The orders that read an account's Google data for the platform: a page of
// its mail, one message with the documents it links to, and its calendar
// over a span. Each order runs as one detached task around one direct run
// of the account's tool process with every writing tool switched off, and
// answers later through the orders' `answer_later`. Nothing is stored
// between orders beyond the kept read for briefs and the account's event
// details.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::google {
class Mcp;
}
namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::watch {

struct Calendar;
struct DocText;
struct Link;

inline constexpr std::string_view auth_changed_word = "auth_changed";

inline constexpr std::size_t mail_page_rows = 25;
// A message read and its documents share one budget; no call gets more
// than its part of it.
inline constexpr std::chrono::seconds mail_read_budget{40};
inline constexpr std::chrono::seconds most_read_call_time{20};

// ---- the mail page

// Starts the page task; the caller has checked the arguments (the query
// trimmed) and that the account is this person's here.
void begin_page(framework::App& app, std::uint64_t id, std::string account, std::string query, std::string page,
                auth::AuthContext context);
// {"messages", "next"}, or the failure word as the run or a call gave it.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mail_page(
    framework::App& app, auth::AuthContext context, std::string account, std::string query, std::string page);
// One search and at most 25 metadata reads; any failing call fails the page.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string_view>> read_page(
    google::Mcp& mcp, std::string query, std::string page);
// "in:inbox" for a query of nothing but white space.
[[nodiscard]] std::string page_query(std::string_view query);
// What a search reply gives a page: at most 25 distinct usable message ids
// in reply order, and the next page's token when it is one the platform
// can carry back (1 to 512 printable ASCII bytes, no space).
struct SearchPage {
    std::vector<std::string> ids;
    std::optional<std::string> next;
};
[[nodiscard]] SearchPage search_page(const nlohmann::ordered_json& reply);
[[nodiscard]] nlohmann::ordered_json page_row(const nlohmann::ordered_json& row);
// The word a failed page is answered with.
[[nodiscard]] std::string_view page_word(std::string_view failure);

// ---- the mail read

void begin_read(framework::App& app, std::uint64_t id, std::string account, std::string message,
                auth::AuthContext context);
// {"message", "docs"}, kept for briefs on success; or the failure word.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mail_read(
    framework::App& app, auth::AuthContext context, std::string account, std::string message);
// The message in its full and raw forms and up to three linked documents,
// within 40 s on `clock` from its start. Only the full form can fail it.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string_view>> read_message(
    google::Mcp& mcp, std::string message, rt::Clock& clock);
// The linked document's text, or the word its row carries.
[[nodiscard]] boost::asio::awaitable<std::expected<DocText, std::string>> read_doc(google::Mcp& mcp, Link link,
                                                                                  std::chrono::nanoseconds allowed);

// ---- the calendar range

// The caller has checked the span and that the account is watched here
// for this person.
void begin_range(framework::App& app, std::uint64_t id, std::string account, std::int64_t start, std::int64_t end,
                 auth::AuthContext context);
// The account's event details leave their store for the read and go back
// after it, whatever the read gave; a run that never started leaves them.
[[nodiscard]] boost::asio::awaitable<std::expected<Calendar, std::string>> range(framework::App& app,
                                                                                 auth::AuthContext context,
                                                                                 std::string account,
                                                                                 std::int64_t start, std::int64_t end);

}  // namespace corvane::agents::watch
