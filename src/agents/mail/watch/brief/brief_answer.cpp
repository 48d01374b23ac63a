/*
 * Prepares what a brief's model run is given and takes apart what it returns. Three shapes run
 * through schema_for and answer_of: the full brief, the answer to a question, and a bare body for
 * any other task. The two must agree on member names, since answer_of looks up what schema_for
 * demanded.
 */
#include "agents/mail/watch/brief/brief_answer.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/brief/reads.h"

namespace corvane::agents::brief {

namespace {

constexpr std::size_t most_prior_text = 4'000;

// nlohmann reads a list of pairs that start with a string as an object, so this is {"type":
// "string"} and not a nested array.
Json string_node() { return Json{{"type", "string"}}; }

// Every object node: its members required, no others.
Json object_node(std::initializer_list<std::string_view> required, Json properties) {
    // The names in required must also be keys of properties: with other members forbidden, a name
    // found only in required would make a schema no object can meet.
    Json node = Json::object();
    node["type"] = "object";
    node["required"] = Json::array();
    for (const auto key : required) node["required"].push_back(key);
    node["additionalProperties"] = false;
    node["properties"] = std::move(properties);
    return node;
}

bool reply_task(std::string_view task) { return task == "no" || task == "call" || task == "shorter"; }

// The pointer leads into value, so answer_of copies what it finds.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const Json* string_member(const Json& value, std::string_view key) {
    const auto* found = member(value, key);
    return found != nullptr && found->is_string() ? found : nullptr;
}

}  // namespace

Json string_list(std::size_t most) {
    Json node = Json::object();
    node["type"] = "array";
    node["items"] = string_node();
    node["maxItems"] = most;
    return node;
}

Json schema_for(std::string_view task) {
    if (task == "brief") {
        Json doc = Json::object();
        doc["id"] = string_node();
        doc["summary"] = string_list(most_doc_points);
        Json docs = Json::object();
        docs["type"] = "array";
        docs["maxItems"] = most_docs;
        docs["items"] = object_node({"id", "summary"}, std::move(doc));
        Json properties = Json::object();
        properties["summary"] = string_node();
        properties["points"] = string_list(most_points);
        properties["due"] = string_node();
        properties["docs"] = std::move(docs);
        properties["reply"] = object_node({"body"}, Json{{"body", string_node()}});
        return object_node({"summary", "points", "due", "docs", "reply"}, std::move(properties));
    }
    if (task == "ask") return object_node({"answer"}, Json{{"answer", string_node()}});
    return object_node({"body"}, Json{{"body", string_node()}});
}

std::string data_for(const Ask& ask, const Json& kept) {
    // The brief's schema asks for document ids, so its text has to carry them; the answer to a
    // question has no member for one.
    auto text = email_text(kept, ask.task == "ask" ? DocIds::without : DocIds::with);
    // A reply task may come without a prior; the data is then the mail alone.
    if (ask.prior && reply_task(ask.task)) {
        text += "\n\nThe suggested reply so far:\n\n";
        text += clean(*ask.prior, most_prior_text).text;
    }
    if (ask.task == "ask" && ask.question) {
        text += "\n\nThe question:\n\n";
        // Added as it is, because read_args has already trimmed it and checked its length.
        text += *ask.question;
    }
    return text;
}

std::optional<Json> answer_of(std::string_view task, const Json& answer, const oneshot::Setting& setting) {
    Json result = Json::object();
    result["by"] = setting.by();
    if (task == "ask") {
        const auto* said = string_member(answer, "answer");
        if (said == nullptr) return std::nullopt;
        result["answer"] = *said;
        return result;
    }
    // Catches "no", "call" and "shorter", the same fallback as in schema_for.
    if (task != "brief") {
        const auto* body = string_member(answer, "body");
        if (body == nullptr) return std::nullopt;
        result["body"] = *body;
        return result;
    }
    const auto* reply = member(answer, "reply");
    const auto* body = reply == nullptr ? nullptr : string_member(*reply, "body");
    if (body == nullptr) return std::nullopt;
    Json brief = Json::object();
    // These four are copied as they came, whatever their JSON type; a single absent one drops the
    // whole brief.
    for (const auto key : {"summary", "points", "due", "docs"}) {
        const auto* found = member(answer, key);
        if (found == nullptr) return std::nullopt;
        brief[key] = *found;
    }
    // Rebuilt from the body alone, so any other member of the reply is left behind.
    brief["reply"] = Json{{"body", *body}};
    result["brief"] = std::move(brief);
    return result;
}

}  // namespace corvane::agents::brief
