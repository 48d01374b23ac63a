// The strict JSON reader against the library's own lenient parser: the
// strict one may refuse only for its documented reasons (a duplicate key,
// nesting past the limit, a NUL byte anywhere), what it accepts is what the
// library reads, numbers of the same kinds, and its value survives being
// written and read again. The writer writes what the library writes, for
// these values and for the bytes themselves as a string.

#include <cstdint>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "oracle.h"

namespace {

using corvane::json::Value;

std::size_t depth_of(const Value& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

// Equal values may still differ in kind: 5 signed equals 5 unsigned.
bool same_kinds(const Value& a, const Value& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (!a.is_structured()) return true;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (!same_kinds(*x, *y)) return false;
    return true;
}

void check_written(const Value& value, std::string_view text) {
    std::string written;
    corvane::json::write(value, written);
    if (written != value.dump(-1, ' ', false, Value::error_handler_t::replace))
        corvane::fuzz::fail("written differently from the library", text);
}

// Exercises the typed reads and their error texts on whatever came out.
void read_typed(const Value& value) {
    (void)corvane::json::describe(value);
    (void)corvane::json::read<std::string>(value);
    (void)corvane::json::read<std::uint64_t>(value);
    (void)corvane::json::read<std::uint32_t>(value);
    (void)corvane::json::read<std::int64_t>(value);
    (void)corvane::json::read<double>(value);
    (void)corvane::json::read<std::vector<std::string>>(value);
    if (auto object = corvane::json::ObjectReader::of(value, "struct Probe")) {
        (void)object->required<std::string>("id");
        (void)object->optional<std::uint64_t>("seq");
        (void)object->deny_unknown({"id", "seq"});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    check_written(Value(std::string{text}), text);
    const auto strict = corvane::json::parse(text);
    const bool has_nul = text.find('\0') != std::string_view::npos;
    if (has_nul) {
        if (strict) corvane::fuzz::fail("text with a NUL byte was accepted", text);
        return 0;
    }
    const Value lenient = Value::parse(text.begin(), text.end(), nullptr, false);
    if (strict) {
        if (lenient.is_discarded()) corvane::fuzz::fail("accepted what the library refuses", text);
        if (*strict != lenient || !same_kinds(*strict, lenient))
            corvane::fuzz::fail("read differently from the library", text);
        if (depth_of(*strict) > corvane::json::default_max_depth) corvane::fuzz::fail("nesting past the limit", text);
        const auto again = corvane::json::parse(strict->dump());
        if (!again || *again != *strict) corvane::fuzz::fail("value does not survive a round trip", text);
        check_written(*strict, text);
        read_typed(*strict);
        return 0;
    }
    // Invalid text may meet a duplicate key or the depth limit before its
    // syntax error, so any of the reasons may stand for it.
    const std::string& why = strict.error().message;
    if (lenient.is_discarded()) {
        if (!why.starts_with("invalid JSON at byte ") && !why.starts_with("duplicate field `") &&
            why != "recursion limit exceeded")
            corvane::fuzz::fail("invalid text refused with an undocumented reason", why);
        return 0;
    }
    const bool documented = why.starts_with("duplicate field `") ||
                            (why == "recursion limit exceeded" && depth_of(lenient) > corvane::json::default_max_depth);
    if (!documented) corvane::fuzz::fail("valid text refused", why);
    return 0;
}
