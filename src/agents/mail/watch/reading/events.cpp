#include "agents/mail/watch/reading/events.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/runtime/fields/json_fields.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::size_t most_event_id_bytes = 256;
constexpr std::size_t most_date_time_bytes = 64;

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// SipHash-1-3 under the zero key; none only when OpenSSL cannot give it.
std::optional<std::uint64_t> siphash13(std::string_view bytes) {
    const std::unique_ptr<EVP_MAC, MacFree> mac{EVP_MAC_fetch(nullptr, "SIPHASH", nullptr)};
    if (!mac) return std::nullopt;
    const std::unique_ptr<EVP_MAC_CTX, MacFree> context{EVP_MAC_CTX_new(mac.get())};
    if (!context) return std::nullopt;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    std::size_t size = 8;
    const std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    const std::array<unsigned char, 16> key{};
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    if (EVP_MAC_init(context.get(), key.data(), key.size(), params.data()) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 || written != out.size())
        return std::nullopt;
    std::uint64_t hash = 0;
    for (std::size_t i = out.size(); i-- > 0;) hash = (hash << 8) | out[i];
    return hash;
}

std::string_view events_text(const Json& object, std::string_view key) {
    const auto* found = fields::text_member(object, key);
    return found != nullptr ? std::string_view{*found} : std::string_view{};
}

std::optional<std::string> transparency_of(const Json& event) {
    const auto said = events_text(event, "transparency");
    if (said == "opaque" || said == "transparent") return std::string{said};
    return std::nullopt;
}

}  // namespace

Joins& JOINS() {
    static Joins store;
    return store;
}

KnownEvents take_joins(std::string_view account) {
    auto& store = JOINS();
    std::lock_guard lock{store.mutex};
    if (!store.accounts) return {};
    const auto found = store.accounts->find(account);
    if (found == store.accounts->end()) return {};
    auto known = std::move(found->second);
    store.accounts->erase(found);
    return known;
}

void keep_joins(std::string_view account, KnownEvents known) {
    auto& store = JOINS();
    std::lock_guard lock{store.mutex};
    if (!store.accounts) store.accounts.emplace();
    store.accounts->insert_or_assign(std::string{account}, std::move(known));
}

std::string fingerprint(std::string_view a, std::string_view b, const Json* value) {
    std::string bytes{value != nullptr && value->is_string() ? value->get_ref<const std::string&>() : std::string{}};
    bytes.push_back('\xff');
    return fmt::format("{}|{}|{:x}", a, b, siphash13(bytes).value_or(0));
}

bool event_id(std::string_view text) {
    return !text.empty() && text.size() <= most_event_id_bytes && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '@' || c == '_';
    });
}

std::optional<std::string> date_time(const Json* value) {
    if (value == nullptr) return std::nullopt;
    const auto* found = fields::member(*value, "dateTime");
    if (found == nullptr || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.find('T') == std::string::npos || text.size() > most_date_time_bytes || web::has_control_character(text))
        return std::nullopt;
    return text;
}

Detail detail_of(const Json& event) {
    Detail detail{.join = join_of(event), .transparency = transparency_of(event)};
    if (auto line = plain_line(events_text(event, "location")); !line.empty()) detail.location = std::move(line);
    return detail;
}

asio::awaitable<std::expected<Detail, ToolFailure>> fetch_detail(google::Mcp& mcp, std::string event_id) {
    Json arguments = Json::object();
    arguments["eventId"] = event_id;
    arguments["calendarId"] = "primary";
    auto result = co_await tool(mcp, "calendar_getEvent", std::move(arguments));
    if (!result) co_return std::unexpected(result.error());
    const auto* id = fields::member(*result, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != event_id)
        co_return std::unexpected(ToolFailure::call_failed);
    co_return detail_of(*result);
}

asio::awaitable<std::optional<std::vector<Json>>> upcoming(google::Mcp& mcp, KnownEvents& known, std::int64_t now) {
    Json arguments = Json::object();
    arguments["calendarId"] = "primary";
    arguments["timeMin"] = utc_z(now);
    arguments["timeMax"] = utc_z(now + upcoming_secs);
    auto listed = co_await tool(mcp, "calendar_listEvents", std::move(arguments));
    if (!listed || !(listed->is_array() || listed->is_null())) co_return std::nullopt;
    std::vector<Json> rows;
    const std::size_t considered = listed->is_array() ? std::min(listed->size(), most_upcoming) : 0;
    for (std::size_t i = 0; i < considered; ++i) {
        const Json& item = (*listed)[i];
        const auto id = events_text(item, "id");
        if (!event_id(id)) continue;
        const auto start = date_time(fields::member(item, "start"));
        const auto end = date_time(fields::member(item, "end"));
        if (!start || !end) continue;
        auto print = fingerprint(*start, *end, fields::member(item, "description"));
        std::optional<std::string> join;
        if (const auto cached = known.find(id); cached != known.end() && cached->second.fingerprint == print) {
            join = cached->second.join;
        } else {
            std::string asked{id};
            auto detail = co_await fetch_detail(mcp, std::move(asked));
            if (detail) {
                join = detail->join;
                known.insert_or_assign(std::string{id}, Known{.fingerprint = std::move(print),
                                                              .join = std::move(detail->join),
                                                              .location = std::move(detail->location),
                                                              .transparency = std::move(detail->transparency),
                                                              .until = instant_of(*end).value_or(now + upcoming_secs)});
            } else {
                join = join_of(item);
            }
        }
        Json row = Json::object();
        row["id"] = id;
        row["title"] = plain_line(events_text(item, "summary"));
        row["start"] = *start;
        row["end"] = *end;
        row["join"] = join ? Json{{"url", *join}} : Json{};
        rows.push_back(std::move(row));
    }
    co_return rows;
}

std::string utc_z(std::int64_t at) {
    const std::chrono::sys_seconds instant{std::chrono::seconds{at}};
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{instant - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

}  // namespace corvane::agents::watch
