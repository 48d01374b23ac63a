#include "agents/google/helper_writes/writes_plan.h"

#include <array>
#include <utility>

#include <glib.h>

#include "agents/google/names/names.h"
#include "text/trim.h"

namespace corvane::agents::helper_writes {

namespace {

constexpr std::size_t most_address_bytes = 254;
constexpr std::size_t most_short_bytes = 300;

// The code points of valid UTF-8 text (JSON strings always are), with the
// byte offset after each.
template <typename Visit>
void each_point(std::string_view text, Visit visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        const auto start = at;
        at = std::min(text.size(), at + length);
        if (!visit(point, start, at)) return;
    }
}

bool white_space(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F ||
           point == 0x205F || point == 0x3000;
}

bool has_white_space(std::string_view text) {
    bool found = false;
    each_point(text, [&](char32_t point, std::size_t, std::size_t) {
        found = white_space(point);
        return !found;
    });
    return found;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* string_at(const Json& object, std::string_view key) {
    const auto* found = member(object, key);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A string with something besides white space, passed on as it is.
std::expected<std::string, std::string> required_text(const Json& arguments, std::string_view key) {
    const auto* found = string_at(arguments, key);
    if (found == nullptr || text::trim(*found, text::unicode_space).empty())
        return std::unexpected(std::string{bad_args});
    return *found;
}

std::expected<Json, std::string> send_email(const Json& arguments) {
    auto to = addresses(arguments, "to", Required::yes);
    auto subject = required_text(arguments, "subject");
    auto body = required_text(arguments, "body");
    auto cc = addresses(arguments, "cc", Required::no);
    auto reply_to = text(arguments, "reply_to");
    if (!to || !subject || !body || !cc || !reply_to) return std::unexpected(std::string{bad_args});
    Json call{{"to", *to}, {"subject", std::move(*subject)}, {"body", std::move(*body)}};
    if (!cc->empty()) call["cc"] = *cc;
    return call;
}

std::expected<Json, std::string> create_event(const Json& arguments) {
    auto summary = required_text(arguments, "title");
    auto start = required_text(arguments, "start");
    auto end = required_text(arguments, "end");
    auto attendees = addresses(arguments, "attendees", Required::no);
    auto description = text(arguments, "description");
    if (!summary || !start || !end || !attendees || !description) return std::unexpected(std::string{bad_args});
    Json call{{"summary", std::move(*summary)},
              {"start", Json{{"dateTime", std::move(*start)}}},
              {"end", Json{{"dateTime", std::move(*end)}}}};
    if (!attendees->empty()) call["attendees"] = *attendees;
    if (*description && !(*description)->empty()) call["description"] = std::move(**description);
    if (const auto* video = member(arguments, "video"); video != nullptr && !video->is_null()) {
        if (!video->is_boolean()) return std::unexpected(std::string{bad_args});
        if (video->get<bool>()) call["addGoogleMeet"] = true;
    }
    return call;
}

struct ResultKey {
    WriteKind kind;
    std::string_view reply, answer;
    bool link;
};
constexpr std::array<ResultKey, 5> result_keys{{
    {WriteKind::send_email, "id", "id", false},
    {WriteKind::send_email, "threadId", "thread_id", false},
    {WriteKind::create_event, "id", "event_id", false},
    {WriteKind::create_event, "htmlLink", "link", true},
    {WriteKind::create_event, "hangoutLink", "meet_link", true},
}};

}  // namespace

std::vector<Row> parse(const Json& data) {
    std::vector<Row> rows;
    const auto* actions = member(data, "actions");
    if (actions == nullptr || !actions->is_array()) return rows;
    std::size_t seen = 0;
    for (const auto& element : *actions) {
        if (seen++ == actions_per_pass) break;
        const auto* id = member(element, "id");
        if (id == nullptr || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 1) ||
            id->get<std::uint64_t>() == 0)
            continue;
        Row row{.id = id->get<std::uint64_t>(), .action = std::unexpected(std::string{bad_args})};
        const auto* kind = string_at(element, "kind");
        const auto* account = member(element, "account");
        const auto* local = account != nullptr ? string_at(*account, "local") : nullptr;
        const auto* name = account != nullptr ? string_at(*account, "name") : nullptr;
        const auto* arguments = member(element, "arguments");
        const auto known = kind != nullptr ? write_kind_words.from_word(*kind) : std::nullopt;
        if (known && local != nullptr && google::valid_local(*local) && name != nullptr && google::valid_name(*name) &&
            arguments != nullptr && arguments->is_object()) {
            const auto* decided = string_at(element, "decided_at");
            row.action = Approved{.kind = *known,
                                  .local = *local,
                                  .name = *name,
                                  .decided_at = decided != nullptr ? std::optional{*decided} : std::nullopt,
                                  .arguments = *arguments};
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::expected<Planned, std::string> plan(WriteKind kind, const Json& arguments) {
    if (kind == WriteKind::send_email) {
        auto call = send_email(arguments);
        if (!call) return std::unexpected(std::move(call.error()));
        auto reply_to = text(arguments, "reply_to");
        if (*reply_to && !(*reply_to)->empty()) {
            (*call)["threadId"] = std::move(**reply_to);
            return Planned{.tool = "gmail_createDraft", .arguments = std::move(*call), .by_draft = true};
        }
        return Planned{.tool = "gmail_send", .arguments = std::move(*call), .by_draft = false};
    }
    auto call = create_event(arguments);
    if (!call) return std::unexpected(std::move(call.error()));
    return Planned{.tool = "calendar_createEvent", .arguments = std::move(*call), .by_draft = false};
}

std::expected<Planned, std::string> plan(std::string_view kind, const Json& arguments) {
    const auto known = write_kind_words.from_word(kind);
    if (!known) return std::unexpected(std::string{bad_args});
    return plan(*known, arguments);
}

std::string_view feature_of(WriteKind kind) {
    return kind == WriteKind::send_email ? "gmail.write" : "calendar.write";
}

Json result_of(WriteKind kind, std::string_view text) {
    const auto reply = Json::parse(text, nullptr, false);
    Json result = Json::object();
    for (const auto& key : result_keys) {
        if (key.kind != kind) continue;
        auto kept = short_text(reply.is_discarded() ? nullptr : member(reply, key.reply));
        if (!kept || (key.link && !kept->starts_with("https://"))) continue;
        result[std::string{key.answer}] = std::move(*kept);
    }
    return result;
}

Json answer_body(std::uint64_t id, const Outcome& outcome) {
    Json body{{"id", id}, {"ok", outcome.has_value()}};
    if (outcome)
        body["result"] = *outcome;
    else
        body["error"] = outcome.error();
    return body;
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
    const auto digits = [&](std::size_t at, std::size_t count) {
        if (at + count > text.size()) return false;
        for (std::size_t i = at; i < at + count; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    if (text.size() < 20 || text.size() > 64 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2) ||
        text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2))
        return std::nullopt;
    std::size_t at = 19;
    if (text[at] == '.') {
        const auto start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    const auto zone = text.substr(at);
    const bool zulu = zone == "Z" || zone == "z";
    if (!zulu && !(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' &&
                   digits(at + 4, 2)))
        return std::nullopt;
    std::string normal{text};
    normal[10] = 'T';
    if (zulu) normal.back() = 'Z';
    GDateTime* parsed = g_date_time_new_from_iso8601(normal.c_str(), nullptr);
    if (parsed == nullptr) return std::nullopt;
    const std::int64_t seconds = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    return seconds;
}

std::expected<std::optional<std::string>, std::string> text(const Json& arguments, std::string_view key) {
    const auto* found = member(arguments, key);
    if (found == nullptr || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::unexpected(std::string{bad_args});
    return std::optional{found->get<std::string>()};
}

std::optional<std::string> short_text(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto kept = text::trim(value->get_ref<const std::string&>(), text::unicode_space);
    if (kept.empty() || kept.size() > most_short_bytes) return std::nullopt;
    bool plain = true;
    each_point(kept, [&](char32_t point, std::size_t, std::size_t) {
        plain = point >= 0x20 && !(point >= 0x7F && point <= 0x9F);
        return plain;
    });
    if (!plain) return std::nullopt;
    return std::string{kept};
}

bool failed(std::string_view reply) {
    const auto parsed = Json::parse(reply, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object() && parsed.contains("error");
}

std::expected<std::vector<std::string>, std::string> addresses(const Json& arguments, std::string_view key,
                                                               Required required) {
    const auto* found = member(arguments, key);
    if (found == nullptr || found->is_null()) {
        if (required == Required::yes) return std::unexpected(std::string{bad_args});
        return std::vector<std::string>{};
    }
    if (!found->is_array()) return std::unexpected(std::string{bad_args});
    std::vector<std::string> out;
    for (const auto& element : *found) {
        if (!element.is_string()) return std::unexpected(std::string{bad_args});
        const auto& address = element.get_ref<const std::string&>();
        if (address.find('@') == std::string::npos || address.size() > most_address_bytes || has_white_space(address))
            return std::unexpected(std::string{bad_args});
        out.push_back(address);
    }
    if (required == Required::yes && out.empty()) return std::unexpected(std::string{bad_args});
    return out;
}

}  // namespace corvane::agents::helper_writes
