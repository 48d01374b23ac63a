/*
 * Scans page HTML by hand for inline script text and formats a script's digest as a policy source.
 * inline_scripts() drives a cursor from one '<' to the next, stepping over comments and other
 * tags. For a script tag it lets read_open_tag() find the tag's real end and whether a src is
 * present, then find_nocase() locates the closing tag. script_hash() is independent of the scan
 * and hashes exactly the bytes it is given, so a view passed to it must not be trimmed or
 * re-encoded.
 */
#include "app/csp_scan.h"

#include <array>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "text/case.h"

namespace corvane::app::csp_scan {

namespace {

// Unlike std::isspace, this ignores the locale and leaves out the vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
    for (std::size_t at = from; at < text.size(); ++at)
        if (text::starts_with_ignoring_case(text.substr(at), word, text::Fold::c_locale)) return at;
    return std::string_view::npos;
}

struct OpenTag {
    // Stays npos when the text runs out before the tag closes; inline_scripts() then stops
    // scanning.
    std::size_t end = std::string_view::npos;  // just past '>'
    bool has_src = false;
};

// Reads the attributes of a start tag from just past its name; quoted values
// may hold '>' and must not end the tag.
OpenTag read_open_tag(std::string_view html, std::size_t at) {
    OpenTag tag;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '>') {
            tag.end = at + 1;
            return tag;
        }
        // A slash separates like a space, so in `<script/src=x>` the src is still seen.
        if (is_space(c) || c == '/') {
            ++at;
            continue;
        }
        const std::size_t name_start = at;
        while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
        std::string name;
        for (std::size_t i = name_start; i < at; ++i) name.push_back(text::lower(html[i], text::Fold::c_locale));
        // The whole lowered name is compared: `SRC` counts, `data-src` does not.
        if (name == "src") tag.has_src = true;
        while (at < html.size() && is_space(html[at])) ++at;
        // A stray '=' yields an empty name above and is consumed here, so every pass of the loop
        // moves forward.
        if (at < html.size() && html[at] == '=') {
            ++at;
            while (at < html.size() && is_space(html[at])) ++at;
            if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
                const std::size_t close = html.find(html[at], at + 1);
                // An unclosed quote swallows the rest of the text, which leaves `end` at npos.
                at = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
            }
        }
    }
    return tag;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t open = html.find('<', at);
        if (open == std::string_view::npos) break;
        if (html.compare(open, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", open + 4);
            if (close == std::string_view::npos) break;
            at = close + 3;
            continue;
        }
        // "<script" is 7 characters long; the character after it must end the name, so `<scripts>`
        // is passed over as another tag.
        const std::size_t name_end = open + 7;
        if (!text::starts_with_ignoring_case(html.substr(open), "<script", text::Fold::c_locale) ||
            (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>' && html[name_end] != '/')) {
            at = open + 1;
            continue;
        }
        const OpenTag tag = read_open_tag(html, name_end);
        if (tag.end == std::string_view::npos) break;
        // Script text is raw: it ends at the first "</script", whatever it holds.
        const std::size_t close = find_nocase(html, tag.end, "</script");
        // A script that is never closed runs to the end of the text.
        const std::size_t text_end = close == std::string_view::npos ? html.size() : close;
        // For `<script>a()</script>`, tag.end is 8 and close is 11, which gives the view "a()".
        if (!tag.has_src && text_end > tag.end) scripts.push_back(html.substr(tag.end, text_end - tag.end));
        if (close == std::string_view::npos) break;
        // Steps past the 8 characters of "</script"; the remaining '>' is skipped by the next
        // search for '<'.
        at = close + 8;
    }
    return scripts;
}

std::string script_hash(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // Base64 of 32 bytes: 44 characters and the terminating NUL.
    std::array<unsigned char, 45> text{};
    // The returned count leaves out the NUL, so the finished source is 8 + 44 + 1 = 53 characters.
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    std::string out = "'sha256-";
    out.append(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
    out.push_back('\'');
    return out;
}

}  // namespace corvane::app::csp_scan
