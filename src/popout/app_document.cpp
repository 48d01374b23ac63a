#include "popout/app_document.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "web/text.h"

#include <cstdlib>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <glib.h>

namespace corvane::popout {

namespace {

std::string parser_error(std::string_view text, const boost::system::error_code& error) {
    // Boost's texts name grammar steps ("mismatch"); the common mistake, a
    // value without a scheme, gets the plain reason.
    const bool has_scheme = g_uri_peek_scheme(std::string{text}.c_str()) != nullptr;
    return has_scheme ? error.message() : std::string{"relative URL without a base"};
}

}  // namespace

std::string to_message(const DocumentError& error) {
    return fmt::format("MY_CORVANE_URL {} is not a valid URL: {}", web::quoted_literal(error.value), error.parser_error);
}

std::expected<AppDocument, DocumentError> AppDocument::resolve(std::optional<std::string_view> value) {
    if (!value) return AppDocument{Embedded{}};
    const std::string_view trimmed =
        g_utf8_validate_len(value->data(), value->size(), nullptr) ? text::trim(*value, text::separator_space) : *value;
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed)
        return std::unexpected(DocumentError{std::string{trimmed}, parser_error(trimmed, parsed.error())});
    return AppDocument{Remote{boost::urls::url{*parsed}}};
}

framework::Document AppDocument::main_url() const {
    return std::visit(text::overloaded{
                          [](const Embedded&) { return framework::Document::asset(std::string{embedded_main_page}); },
                          [](const Remote& remote) {
                              return framework::Document::url(std::string{remote.url.buffer()});
                          },
                      },
                      form_);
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
    if (text::trim(value, text::separator_space).empty()) return std::nullopt;
    return std::string{value};
}

std::optional<std::string> url_setting() { return setting_value(std::getenv("MY_CORVANE_URL")); }

}  // namespace corvane::popout
