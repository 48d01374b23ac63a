/*
 * Turns held rows into a model job and the model's verdicts into a request to the platform.
 * triage_job packs the words, the rows as text and the schema together; once the job has run,
 * triage_body joins the verdicts back to the rows. The id is the link throughout: a row without
 * one gets no body in the data and is not posted. Nothing is kept between calls.
 */
#include "agents/mail/watch/schema.h"

#include <array>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/record.h"
#include "agents/orders/records/text.h"

namespace corvane::agents::watch {

namespace {

constexpr std::array<std::string_view, 6> kinds = {"person", "newsletter", "promotion", "notification", "receipt",
                                                   "other"};

Json typed(std::string_view type) { return Json{{"type", type}}; }

Json capped(std::size_t most) { return Json{{"type", "string"}, {"maxLength", most}}; }

// Lets booleans and numbers through as they are and cuts strings to most_verdict_chars. A missing
// key, an array or an object becomes null, so a malformed answer cannot put nested data into the
// request.
Json verdict_member(const Json& verdict, std::string_view key) {
    const auto found = verdict.find(key);
    if (found == verdict.end()) return nullptr;
    if (found->is_boolean() || found->is_number()) return *found;
    if (found->is_string()) return orders::first_chars(found->get_ref<const std::string&>(), most_verdict_chars);
    return nullptr;
}

}  // namespace

Json triage_schema() {
    Json kind = typed("string");
    kind["enum"] = Json::array();
    for (const auto word : kinds) kind["enum"].push_back(word);
    Json properties = Json::object();
    properties["id"] = typed("string");
    properties["kind"] = std::move(kind);
    properties["needs_you"] = typed("boolean");
    properties["urgent"] = typed("boolean");
    properties["line"] = capped(120);
    properties["due_words"] = capped(40);
    properties["due_date"] = capped(10);
    properties["group"] = capped(60);
    properties["want_body"] = typed("boolean");
    Json row = typed("object");
    // With this and every property listed as required, a conforming row has exactly these nine
    // keys; a verdict with nothing to say still carries them.
    row["additionalProperties"] = false;
    row["required"] = Json::array({"id", "kind", "needs_you", "urgent", "line", "due_words", "due_date", "group",
                                   "want_body"});
    row["properties"] = std::move(properties);
    Json rows = typed("array");
    rows["maxItems"] = most_sort_rows;
    rows["items"] = std::move(row);
    Json root = typed("object");
    root["required"] = Json::array({"rows"});
    root["additionalProperties"] = false;
    root["properties"] = Json{{"rows", std::move(rows)}};
    return root;
}

std::string triage_data(const std::vector<Json>& rows, const BodyTexts* bodies) {
    Json out = Json::array();
    for (const auto& row : rows) {
        // The body goes in after model_row has built the object, and insertion order is kept, so
        // it comes last.
        auto model = model_row(row);
        if (const auto* id = id_of(row); id != nullptr && bodies != nullptr)
            if (const auto body = bodies->find(*id); body != bodies->end()) model["body"] = body->second;
        out.push_back(std::move(model));
    }
    // Mail text may hold invalid UTF-8, on which dump throws by default; the replace handler
    // writes U+FFFD instead, so one bad message does not stop the batch.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

oneshot::Job triage_job(const oneshot::Setting& setting, const std::string& words, const std::vector<Json>& rows,
                        const BodyTexts* bodies, std::chrono::nanoseconds limit) {
    return oneshot::Job{.setting = setting,
                        .prompt = words,
                        .data = triage_data(rows, bodies),
                        .schema = triage_schema(),
                        .limit = limit,
                        .purpose = std::string{sort_purpose}};
}

Json triage_body(std::string_view machine_uid, std::string_view account, const oneshot::Setting& setting,
                 const std::vector<Json>& rows, const Verdicts& verdicts) {
    Json sent = Json::array();
    for (const auto& row : rows) {
        auto header = triage_header(row);
        const auto* id = id_of(header);
        // A missing id and an unknown id both end up as end(), so one test skips either. With
        // three rows and verdicts for two, two rows are posted.
        const auto verdict = id != nullptr ? verdicts.find(*id) : verdicts.end();
        if (verdict == verdicts.end()) continue;
        // Each of the seven keys is set even when its value is null. want_body is not among them:
        // it is asked of the model but not posted.
        for (const auto key : {"kind", "needs_you", "urgent", "line", "due_words", "due_date", "group"})
            header[key] = verdict->second.is_object() ? verdict_member(verdict->second, key) : Json(nullptr);
        sent.push_back(std::move(header));
    }
    return Json{{"machine_uid", machine_uid}, {"account", account}, {"by", setting.by()}, {"rows", std::move(sent)}};
}

}  // namespace corvane::agents::watch
