#include "agents/mail/watch/reading/rows.h"

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/chars/chars.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/words.h"
#include "agents/runtime/fields/json_fields.h"

namespace corvane::agents::watch {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t most_labels = 50;
constexpr std::size_t most_label_bytes = 100;
constexpr std::size_t most_held_people = 20;

std::string_view row_text(const Json& row, std::string_view key) {
    const auto* value = fields::text_member(row, key);
    return value == nullptr ? std::string_view{} : std::string_view{*value};
}

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > most_label_bytes) return false;
    bool ok = true;
    chars::each(label, [&ok](char32_t c, std::string_view) { return ok = !chars::is_control(c); });
    return ok;
}

Json labels_of(const Json& message) {
    Json labels = Json::array();
    const auto* ids = fields::member(message, "labelIds");
    if (ids == nullptr || !ids->is_array()) return labels;
    for (const auto& label : *ids) {
        if (labels.size() == most_labels) break;
        if (label.is_string() && label_ok(label.get_ref<const std::string&>())) labels.push_back(label);
    }
    return labels;
}

Json first_people(Json list) {
    if (list.size() > most_held_people) list.erase(list.begin() + most_held_people, list.end());
    return list;
}

std::string snippet_of(const Json& held) { return plain_line(decode_entities(row_text(held, "snippet"))); }

}  // namespace

std::optional<Json> message_row(const Json& message, std::string_view id, Snippet snippet) {
    const auto* asked = fields::text_member(message, "id");
    if (asked == nullptr || *asked != id) return std::nullopt;
    const auto thread = row_text(message, "threadId");
    Json row = Json::object();
    row["id"] = id;
    row["thread_id"] = gmail_id(thread) ? thread : std::string_view{};
    row["from"] = plain_line(row_text(message, "from"));
    row["subject"] = plain_line(row_text(message, "subject"));
    row["labels"] = labels_of(message);
    row["date"] = plain_line(row_text(message, "date"));
    if (snippet == Snippet::with) row["snippet"] = plain_line(row_text(message, "snippet"));
    return row;
}

std::optional<Json> held_row(const Json& message, std::string_view id) {
    auto row = message_row(message, id, Snippet::with);
    if (!row) return std::nullopt;
    if (const auto* to = fields::member(message, "to")) {
        if (to->is_string())
            (*row)["to"] = first_people(people_of(to->get_ref<const std::string&>()));
        else if (to->is_array())
            (*row)["to"] = first_people(recipients_of(*to));
    }
    return row;
}

Json triage_header(const Json& held) {
    const auto received = received_of(row_text(held, "date"));
    const auto* labels = fields::member(held, "labels");
    Json header = Json::object();
    header["id"] = row_text(held, "id");
    header["thread_id"] = row_text(held, "thread_id");
    header["from"] = sender_of(decode_words(row_text(held, "from")));
    header["subject"] = plain_line(decode_words(row_text(held, "subject")));
    header["received"] = received ? Json(*received) : Json(nullptr);
    header["labels"] = labels == nullptr ? Json::array() : *labels;
    return header;
}

Json model_row(const Json& held) {
    auto header = triage_header(held);
    Json row = Json::object();
    row["id"] = std::move(header["id"]);
    row["from"] = std::move(header["from"]);
    row["subject"] = std::move(header["subject"]);
    row["snippet"] = snippet_of(held);
    row["labels"] = std::move(header["labels"]);
    row["received"] = std::move(header["received"]);
    add_recipients(row, held);
    return row;
}

Json sort_row(const Json& held, std::optional<std::string_view> body) {
    auto row = triage_header(held);
    row["snippet"] = snippet_of(held);
    add_recipients(row, held);
    if (body) row["body"] = body->substr(0, chars::prefix_bytes(*body, most_sort_body_chars));
    return row;
}

std::vector<Json> with_heads(const std::vector<Json>& rows, const std::map<std::string, Heads>& heads) {
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto& copy = out.emplace_back(row);
        const auto* id = fields::text_member(row, "id");
        if (id == nullptr) continue;
        const auto found = heads.find(*id);
        if (found == heads.end()) continue;
        copy["cc"] = found->second.cc;
        if (found->second.list) copy["list"] = true;
    }
    return out;
}

Json sort_body(std::string_view machine_uid, std::string_view account, const std::vector<Json>& rows,
               const std::map<std::string, std::string>& texts) {
    Json sorted = Json::array();
    std::size_t bodies = 0;
    for (std::size_t i = 0; i < rows.size() && i < most_sort_rows; ++i) {
        std::optional<std::string_view> body;
        if (const auto* id = fields::text_member(rows[i], "id"); id != nullptr && bodies < most_sort_bodies) {
            if (const auto found = texts.find(*id); found != texts.end()) {
                body = found->second;
                ++bodies;
            }
        }
        sorted.push_back(sort_row(rows[i], body));
    }
    Json request = Json::object();
    request["machine_uid"] = machine_uid;
    request["account"] = account;
    request["rows"] = std::move(sorted);
    return request;
}

}  // namespace corvane::agents::watch
