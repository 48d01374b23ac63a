#pragma once

// The document the main window shows: the embedded pages, or one outside
// address from MY_CORVANE_URL. Resolved once by the setup step and
// registered as state; it never changes while the program runs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/url/url.hpp>

#include "framework/window.h"

namespace corvane::popout {

// The main window's page among the embedded assets.
inline constexpr std::string_view embedded_main_page = "redezidid/index.html";

// MY_CORVANE_URL did not parse as an absolute address.
struct DocumentError {
    std::string value;         // the trimmed setting
    std::string parser_error;  // the address parser's text
    friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

// "MY_CORVANE_URL \"…\" is not a valid URL: …"
[[nodiscard]] std::string to_message(const DocumentError& error);

class AppDocument {
public:
    struct Embedded {};
    struct Remote {
        boost::urls::url url;
    };

    // No value: the embedded pages. A value is trimmed of white space and
    // must parse as an absolute address (any scheme).
    [[nodiscard]] static std::expected<AppDocument, DocumentError> resolve(std::optional<std::string_view> value);

    // "redezidid/index.html" among the assets, or the outside address.
    [[nodiscard]] framework::Document main_url() const;

    [[nodiscard]] bool is_embedded() const { return std::holds_alternative<Embedded>(form_); }
    // The outside address; null for the embedded pages.
    [[nodiscard]] const boost::urls::url* remote_url() const;

    // For the start-up log line: "bundled redezidid/index.html" or
    // "remote <address>".
    [[nodiscard]] std::string describe() const;

private:
    explicit AppDocument(std::variant<Embedded, Remote> form) : form_{std::move(form)} {}
    std::variant<Embedded, Remote> form_;
};

// The no-value rule of MY_CORVANE_URL, applied to a raw environment value:
// unset, not UTF-8, empty or only white space gives nothing; anything else
// is returned as given (not trimmed).
[[nodiscard]] std::optional<std::string> setting_value(const char* raw);

// MY_CORVANE_URL read from this process's environment, with that rule.
[[nodiscard]] std::optional<std::string> url_setting();

}  // namespace corvane::popout
