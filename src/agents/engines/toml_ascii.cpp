#include "agents/engines/toml_ascii.h"

#include "text/utf8.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvane::agents::engines {

namespace {

enum class Place : std::uint8_t { outside, comment, basic, multi_line_basic, literal, multi_line_literal };

class Rewriter {
public:
    explicit Rewriter(std::string_view text) : text_{text} { out_.reserve(text.size()); }

    std::optional<std::string> run() {
        // The parser refuses text that is not UTF-8, and a NUL, anyway.
        if (!text_.empty() && !text::valid_utf8(text_)) return std::nullopt;
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c >= 0x80) {
                if (!non_ascii()) return std::nullopt;
                continue;
            }
            if (!ascii(static_cast<char>(c))) return std::nullopt;
        }
        return std::move(out_);
    }

private:
    // How many times `quote` repeats from the current byte on.
    std::size_t run_of(char quote) const {
        std::size_t n = 0;
        while (at_ + n < text_.size() && text_[at_ + n] == quote) ++n;
        return n;
    }

    bool non_ascii() {
        const char* here = text_.data() + at_;
        const auto point = static_cast<std::uint32_t>(g_utf8_get_char(here));
        at_ += static_cast<std::size_t>(g_utf8_next_char(here) - here);
        switch (place_) {
        case Place::outside: return false;
        case Place::comment: return true;
        case Place::basic:
        case Place::multi_line_basic:
        case Place::literal:
        case Place::multi_line_literal:
            out_ += point < 0x10000 ? fmt::format("\\u{:04X}", point) : fmt::format("\\U{:08X}", point);
            return true;
        }
        return false;
    }

    // A string's closing run of three to five quotes: the ones past three
    // belong to the string. More than five leave the rest outside, where
    // `after_string` refuses them or the parser does.
    bool close_multi_line(char quote) {
        const std::size_t n = std::min<std::size_t>(run_of(quote), 5);
        out_.append(n - 3, quote);
        out_ += R"(""")";
        at_ += n;
        place_ = Place::outside;
        return after_string(quote == '\'');
    }

    // A quote right after a string's end is never TOML. Where either string
    // is a literal one the parser would not see it: written as basic strings
    // the two touch and their quotes join into another string ('''x''''''
    // as """x''"""" reads x''', and ''"x""" as """x""" reads x), so the text
    // is refused here. Two basic strings reach the parser as they are.
    [[nodiscard]] bool after_string(bool literal) const {
        const char next = at_ < text_.size() ? text_[at_] : '\0';
        return next != '\'' && !(literal && next == '"');
    }

    bool ascii(char c) {
        switch (place_) {
        case Place::outside:
            if (c == '#') {
                place_ = Place::comment;
            } else if (c == '"' || c == '\'') {
                const bool multi_line = run_of(c) >= 3;
                place_ = c == '"' ? (multi_line ? Place::multi_line_basic : Place::basic)
                                  : (multi_line ? Place::multi_line_literal : Place::literal);
                out_ += multi_line ? R"(""")" : R"(")";
                at_ += multi_line ? 3 : 1;
                return true;
            }
            break;
        case Place::comment:
            if (c == '\n') place_ = Place::outside;
            break;
        case Place::basic:
        case Place::multi_line_basic:
            if (c == '\\') {
                // An escape names an ASCII letter; anything else is an error
                // the parser reports, except a non-ASCII character, which it
                // would test for white space.
                if (at_ + 1 < text_.size()) {
                    if (static_cast<unsigned char>(text_[at_ + 1]) >= 0x80) return false;
                    out_.append(text_.substr(at_, 2));
                    at_ += 2;
                    return true;
                }
            } else if (c == '"') {
                if (place_ == Place::basic) {
                    out_ += c;
                    ++at_;
                    place_ = Place::outside;
                    return after_string(false);
                }
                if (run_of('"') >= 3) return close_multi_line('"');
            } else if (c == '\n' && place_ == Place::basic) {
                place_ = Place::outside;
            }
            break;
        case Place::literal:
        case Place::multi_line_literal:
            if (c == '\'' && (place_ == Place::literal || run_of('\'') >= 3)) {
                if (place_ == Place::multi_line_literal) return close_multi_line('\'');
                out_ += '"';
                ++at_;
                place_ = Place::outside;
                return after_string(true);
            }
            if (c == '\n' && place_ == Place::literal) place_ = Place::outside;
            // Literal text, written as a basic string's.
            if (c == '\\' || c == '"') out_ += '\\';
            break;
        }
        out_ += c;
        ++at_;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    Place place_ = Place::outside;
    std::string out_;
};

}  // namespace

std::optional<std::string> toml_in_ascii(std::string_view text) { return Rewriter{text}.run(); }

}  // namespace corvane::agents::engines
