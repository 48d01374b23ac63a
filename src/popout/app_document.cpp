#include "popout/app_document.h"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <glib.h>

namespace corvane::popout {

namespace {

// The setting quoted as a program's own string literal: quotes, backslashes
// and control characters escaped, so the message shows what was set.
std::string as_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool is_space_at(std::string_view text, std::size_t at) {
    return g_unichar_isspace(g_utf8_get_char(text.data() + at)) == TRUE;
}

// Unicode white space at both ends; `text` is valid UTF-8.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_space_at(text, begin))
        begin = static_cast<std::size_t>(g_utf8_next_char(text.data() + begin) - text.data());
    std::size_t end = text.size();
    while (end > begin) {
        const char* previous = g_utf8_find_prev_char(text.data() + begin, text.data() + end);
        if (previous == nullptr || !is_space_at(text, static_cast<std::size_t>(previous - text.data()))) break;
        end = static_cast<std::size_t>(previous - text.data());
    }
    return text.substr(begin, end - begin);
}

std::string parser_error(std::string_view text, const boost::system::error_code& error) {
    // Boost's texts name grammar steps ("mismatch"); the common mistake, a
    // value without a scheme, gets the plain reason.
    const bool has_scheme = g_uri_peek_scheme(std::string{text}.c_str()) != nullptr;
    return has_scheme ? error.message() : std::string{"relative URL without a base"};
}

}  // namespace

std::string to_message(const DocumentError& error) {
    return fmt::format("MY_CORVANE_URL {} is not a valid URL: {}", as_literal(error.value), error.parser_error);
}

std::expected<AppDocument, DocumentError> AppDocument::resolve(std::optional<std::string_view> value) {
    if (!value) return AppDocument{Embedded{}};
    const std::string_view trimmed = g_utf8_validate_len(value->data(), value->size(), nullptr) ? trim(*value) : *value;
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed)
        return std::unexpected(DocumentError{std::string{trimmed}, parser_error(trimmed, parsed.error())});
    return AppDocument{Remote{boost::urls::url{*parsed}}};
}

framework::Document AppDocument::main_url() const {
    if (const auto* remote = std::get_if<Remote>(&form_)) return framework::Document::url(std::string{remote->url.buffer()});
    return framework::Document::asset(std::string{embedded_main_page});
}

const boost::urls::url* AppDocument::remote_url() const {
    const auto* remote = std::get_if<Remote>(&form_);
    return remote != nullptr ? &remote->url : nullptr;
}

std::string AppDocument::describe() const {
    if (const auto* remote = remote_url()) return fmt::format("remote {}", remote->buffer());
    return fmt::format("bundled {}", embedded_main_page);
}

std::optional<std::string> setting_value(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    const std::string_view value{raw};
    if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) return std::nullopt;
    if (trim(value).empty()) return std::nullopt;
    return std::string{value};
}

std::optional<std::string> url_setting() { return setting_value(std::getenv("MY_CORVANE_URL")); }

}  // namespace corvane::popout
