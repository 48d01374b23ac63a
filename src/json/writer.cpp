#include "json/writer.h"

#include <charconv>
#include <string_view>

#include "json/sequence.h"
#include "text/escape.h"

namespace corvane::json {

namespace {

// Text that is not UTF-8 is written by the library, which replaces its
// broken sequences.
void write_string(const std::string& text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t start = out.size();
    out.push_back('"');
    std::size_t at = 0;
    while (at < size) {
        const auto run = static_cast<std::size_t>(detail::plain_run(text.data() + at, text.data() + size) - text.data());
        out.append(text, at, run - at);
        at = run;
        if (at == size) break;
        const unsigned char c = p[at];
        if (c >= 0x80) {
            const std::size_t length = detail::sequence_length(p + at, size - at);
            if (length == 0) {
                out.resize(start);
                out += Value(text).dump(-1, ' ', false, Value::error_handler_t::replace);
                return;
            }
            out.append(text, at, length);
            at += length;
            continue;
        }
        corvane::text::append_escaped(out, std::string_view{text}.substr(at, 1));
        ++at;
    }
    out.push_back('"');
}

template <typename N>
void write_integer(N n, std::string& out) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

}  // namespace

void write(const Value& value, std::string& out) {
    switch (value.type()) {
    case Value::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            write_string(key, out);
            out.push_back(':');
            write(member, out);
        }
        out.push_back('}');
        return;
    }
    case Value::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_ref<const Value::array_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            write(item, out);
        }
        out.push_back(']');
        return;
    }
    case Value::value_t::string: write_string(value.get_ref<const std::string&>(), out); return;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: write_integer(value.get<Value::number_integer_t>(), out); return;
    case Value::value_t::number_unsigned: write_integer(value.get<Value::number_unsigned_t>(), out); return;
    case Value::value_t::null: out += "null"; return;
    // Floats, with the library's shortest form and its handling of
    // non-finite values, and whatever else a value may hold.
    default: out += value.dump(-1, ' ', false, Value::error_handler_t::replace); return;
    }
}

}  // namespace corvane::json
