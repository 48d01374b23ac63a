/*
 * Builds the row shapes without reading their sources: the optional rows are always absent, the
 * others are empty objects.
 */
#include "agents/mail/reading/rows.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

std::optional<Json> message_row(const Json&, std::string_view, Snippet) { return std::nullopt; }
std::optional<Json> held_row(const Json&, std::string_view) { return std::nullopt; }
Json triage_header(const Json&) { return Json::object(); }
Json model_row(const Json&) { return Json::object(); }
Json sort_row(const Json&, std::optional<std::string_view>) { return Json::object(); }
// The rows come back as a copy, in the same number and order, and the heads have no effect on
// them.
std::vector<Json> with_heads(const std::vector<Json>& rows, const std::map<std::string, Heads>&) { return rows; }
Json sort_body(std::string_view, std::string_view, const std::vector<Json>&, const std::map<std::string, std::string>&) {
    return Json::object();
}

}  // namespace corvane::agents::watch
