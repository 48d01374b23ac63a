#include "agents/engines/toml_ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvane::agents::engines {

namespace {

struct CodePoint {
    std::uint32_t value = 0;
    std::size_t length = 0;
};

// One well-formed UTF-8 sequence at `at` (no overlong forms, surrogates or
// points past U+10FFFF); none otherwise.
std::optional<CodePoint> decode(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    std::uint32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return CodePoint{value, length};
}

enum class Place : std::uint8_t { outside, comment, basic, multi_line_basic, literal, multi_line_literal };

class Rewriter {
public:
    explicit Rewriter(std::string_view text) : text_{text} { out_.reserve(text.size()); }

    std::optional<std::string> run() {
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
        const auto point = decode(text_, at_);
        if (!point) return false;
        at_ += point->length;
        switch (place_) {
        case Place::outside: return false;
        case Place::comment: return true;
        default:
            out_ += point->value < 0x10000 ? fmt::format("\\u{:04X}", point->value)
                                           : fmt::format("\\U{:08X}", point->value);
            return true;
        }
    }

    // A string's closing run of three to five quotes: the ones past three
    // belong to the string. More than five leave the rest outside, where the
    // parser refuses them.
    void close_multi_line(char quote) {
        const std::size_t n = std::min<std::size_t>(run_of(quote), 5);
        out_.append(n - 3, quote);
        out_ += R"(""")";
        at_ += n;
        place_ = Place::outside;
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
                    place_ = Place::outside;
                } else if (run_of('"') >= 3) {
                    close_multi_line('"');
                    return true;
                }
            } else if (c == '\n' && place_ == Place::basic) {
                place_ = Place::outside;
            }
            break;
        case Place::literal:
        case Place::multi_line_literal:
            if (c == '\'' && (place_ == Place::literal || run_of('\'') >= 3)) {
                if (place_ == Place::literal) {
                    out_ += '"';
                    ++at_;
                    place_ = Place::outside;
                } else {
                    close_multi_line('\'');
                }
                return true;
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
