#include "text/escape.h"

namespace corvane::text {

void append_escaped(std::string& out, std::string_view text, Escape rules) {
    const std::string_view digits = rules.hex == Hex::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            // Unsigned, since a UTF-8 byte such as 0xC3 can be negative as a char and would then
            // pass the `< 0x20` test.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || (byte == 0x7F && rules.del == Del::escape)) {
                out += "\\u00";
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
        }
    }
}

}  // namespace corvane::text
