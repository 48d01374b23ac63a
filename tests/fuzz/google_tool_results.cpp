// A tool call's result as the Google helper answers it, read into its text,
// and texts read for the failure they report. The oracle: the text found is
// the "text" of the first item of type "text" in "content"; a failure word
// is one of the client's two, given exactly for a JSON object with "error",
// and "sign_in_timeout" exactly when that error's text says "timed out" in
// any letter case.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/google/mcp.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace google = corvane::agents::google;
using corvane::fuzz::fail;

void check_failure(std::string_view text) {
    const auto word = google::failure_of(text);
    const auto parsed = corvane::json::parse(text);
    const bool has_error = parsed && parsed->is_object() && parsed->contains("error");
    if (word.has_value() != has_error) fail("a failure word given otherwise than for an error object", text);
    if (!word) return;
    std::string said = (*parsed)["error"].is_string() ? (*parsed)["error"].get<std::string>() : std::string{};
    std::ranges::transform(said, said.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    using google::McpFailure;
    const auto expected =
        said.find("timed out") != std::string::npos ? McpFailure::sign_in_timeout : McpFailure::sign_in_failed;
    if (*word != expected) fail("the wrong failure word", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    check_failure(input);
    const auto result = corvane::json::parse(input);
    if (!result) return 0;
    const auto text = google::tool_text(*result);
    std::optional<std::string> expected;
    if (result->is_object() && result->contains("content") && (*result)["content"].is_array()) {
        const auto& content = (*result)["content"];
        const auto first = std::ranges::find_if(content, [](const auto& item) {
            return item.is_object() && item.contains("type") && item["type"] == "text";
        });
        if (first != content.end() && first->contains("text") && (*first)["text"].is_string())
            expected = (*first)["text"].get<std::string>();
    }
    if (text != expected) fail("the text is not the first text item's", input);
    if (text) check_failure(*text);
    return 0;
}
