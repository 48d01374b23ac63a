// Links handed to the program by the desktop: the sign-in link reader. The
// oracle: a link taken as a code is ours ("corvane://auth" with one "code"
// and nothing else), and the code is whole valid UTF-8 within its length
// without a control, format or line-separator character; the same text
// always reads the same.

#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>

#include "deep_links/deep_links.h"
#include "oracle.h"

namespace {

namespace deep_links = corvane::deep_links;
using corvane::fuzz::fail;

bool ascii_starts_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (g_ascii_tolower(text[i]) != prefix[i]) return false;
    return true;
}

void check_code(std::string_view text, const std::string& code) {
    if (code.empty() || code.size() > deep_links::longest_code) fail("code of a wrong length", text);
    if (!g_utf8_validate(code.data(), static_cast<gssize>(code.size()), nullptr)) fail("code is not UTF-8", text);
    for (const char* at = code.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
        switch (g_unichar_type(g_utf8_get_char(at))) {
            case G_UNICODE_CONTROL:
            case G_UNICODE_FORMAT:
            case G_UNICODE_LINE_SEPARATOR:
            case G_UNICODE_PARAGRAPH_SEPARATOR: fail("code holds a control or format character", text);
            default: break;
        }
    }
    if (code.find(' ') != std::string::npos) fail("code holds a space", text);
    if (text.find('#') != std::string_view::npos) fail("a code from a link with a fragment", text);
    const auto query = text.find('?');
    if (query == std::string_view::npos) fail("a code without a query", text);
    // The scheme in any case; the host, its (empty) port and path exactly.
    const std::string_view before = text.substr(0, query);
    if (!ascii_starts_nocase(before, "corvane:") ||
        (before.substr(8) != "//auth" && before.substr(8) != "//auth/"))
        fail("a code from another link", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto link = deep_links::callback(text);
    const auto again = deep_links::callback(text);
    if (link.has_value() != again.has_value() || (link && (link->kind != again->kind || link->code != again->code)))
        fail("the same link read twice reads differently", text);
    if (link && link->kind == deep_links::LinkKind::code) check_code(text, link->code);
    return 0;
}
