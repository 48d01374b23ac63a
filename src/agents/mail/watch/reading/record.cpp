#include "agents/mail/watch/reading/record.h"

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/chars/chars.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/words.h"
#include "agents/runtime/fields/json_fields.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::watch {

namespace {

using Json = nlohmann::ordered_json;

std::string_view record_text(const Json& message, std::string_view key) {
    const auto* value = fields::text_member(message, key);
    return value == nullptr ? std::string_view{} : std::string_view{*value};
}

std::string plain_body(std::string_view body) {
    return std::string{text::trim(plain_text(chars::lf_lines(body)), text::unicode_space)};
}

}  // namespace

std::optional<std::pair<Json, std::vector<Link>>> message_of(const Json& message, std::string_view id, std::string cc,
                                                             std::string html) {
    const auto* asked = fields::text_member(message, "id");
    if (asked == nullptr || *asked != id) return std::nullopt;
    const auto body = record_text(message, "body");
    const bool is_html = looks_html(body);
    const auto text = is_html ? html_text(body) : plain_body(body);
    auto links = find_links(is_html ? std::optional{body} : std::nullopt, text);
    auto [kept, truncated] = clip(text, most_body_chars);
    const bool html_truncated = chars::count(html) > most_html_chars;
    if (html_truncated) html.clear();
    const auto thread = record_text(message, "threadId");
    const auto received = received_of(plain_line(record_text(message, "date")));

    Json record = Json::object();
    record["id"] = id;
    record["thread_id"] = gmail_id(thread) ? thread : std::string_view{};
    record["from"] = sender_of(decode_words(plain_line(record_text(message, "from"))));
    record["to"] = people_of(record_text(message, "to"));
    record["cc"] = people_of(cc);
    record["subject"] = plain_line(decode_words(record_text(message, "subject")));
    record["received"] = received ? Json(*received) : Json(nullptr);
    record["body"] = std::move(kept);
    record["truncated"] = truncated;
    record["html"] = std::move(html);
    record["html_truncated"] = html_truncated;
    Json rows = Json::array();
    for (const auto& link : links) rows.push_back(link.json());
    record["links"] = std::move(rows);
    return std::pair{std::move(record), std::move(links)};
}

}  // namespace corvane::agents::watch
