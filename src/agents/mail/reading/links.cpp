/*
 * Answers every question about links with a fixed value and reads none of its arguments: no links,
 * no files, no ids, an empty document text. Nothing here can fail or keep state.
 */
#include "agents/mail/reading/links.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

// The words returned here and by doc_word view string literals, so they stay valid for the whole
// run.
std::string_view kind_word(Kind) { return "document"; }
std::string Link::url() const { return {}; }
Json Link::json() const { return Json::object(); }
std::optional<std::string> file_id(std::string_view) { return std::nullopt; }
std::vector<std::pair<Kind, std::string>> files_in(std::string_view) { return {}; }
std::vector<std::pair<std::string, std::string>> anchors(std::string_view) { return {}; }
std::vector<Link> find_links(std::optional<std::string_view>, std::string_view) { return {}; }
std::optional<std::string> https_link(const Json*) { return std::nullopt; }
std::optional<std::string> meeting_link_in(std::string_view) { return std::nullopt; }
std::optional<std::string> join_of(const Json&) { return std::nullopt; }
std::vector<const Link*> docs_to_read(const std::vector<Link>&) { return {}; }
DocText doc_text(std::string_view) { return {}; }
// Every word maps to "call_failed", whatever the argument.
std::string_view doc_word(std::string_view) { return "call_failed"; }
Json doc_row(const Link&, const std::expected<DocText, std::string>&) { return Json::object(); }

}  // namespace corvane::agents::watch
