// Log lines through the scrubber. The oracle: no web address in a scrubbed
// line keeps a query or a fragment. An address runs from its "http://" or
// "https://" (any case) to the first white space or closing delimiter; none
// holds a '?' or '#'. A line without an address comes back as it was.

#include <cstdint>
#include <string>
#include <string_view>

#include "oracle.h"
#include "shell_log/shell_log.h"

namespace {

using corvane::fuzz::fail;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool scheme_at(std::string_view text, std::size_t at) {
    for (const std::string_view scheme : {std::string_view{"http://"}, std::string_view{"https://"}}) {
        if (text.size() - at < scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) {
            char c = text[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

void check_line(std::string_view input, std::string_view line) {
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (!scheme_at(line, at)) continue;
        for (std::size_t i = at; i < line.size() && !is_space(line[i]); ++i) {
            const char c = line[i];
            if (c == ')' || c == ']' || c == '}' || c == '>' || c == '"' || c == '\'' || c == '`') break;
            if (c == '?' || c == '#') fail("a scrubbed line keeps a query or fragment", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const std::string once = corvane::shell_log::scrub(text);
    check_line(text, once);
    bool any = false;
    for (std::size_t at = 0; at < text.size() && !any; ++at) any = scheme_at(text, at);
    if (!any && once != text) fail("a line without an address changed", text);
    return 0;
}
