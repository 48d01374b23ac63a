#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "json/sequence.h"

namespace corvane::json {

namespace {

// Finds a member by name while an object is being built. Objects up to
// `scanned_members` members are searched member by member; wider ones keep
// an index, or a wide object would take quadratic time.
class MemberIndex {
public:
    std::optional<std::size_t> position_of(const Value::object_t& members, std::string_view key) const {
        if (index_) {
            const auto found = index_->find(key);
            return found == index_->end() ? std::nullopt : std::optional{found->second};
        }
        for (auto at = members.begin(); at != members.end(); ++at) {
            if (at->first == key) return static_cast<std::size_t>(at - members.begin());
        }
        return std::nullopt;
    }

    // After a member was appended to `members`.
    void appended(const Value::object_t& members) {
        if (index_) {
            index_->emplace(members.back().first, members.size() - 1);
        } else if (members.size() == scanned_members) {
            index_ = std::make_unique<Index>();
            std::size_t position = 0;
            for (const auto& member : members) index_->emplace(member.first, position++);
        }
    }

private:
    static constexpr std::size_t scanned_members = 32;
    using Index = std::map<std::string, std::size_t, std::less<>>;  // member name to its position
    std::unique_ptr<Index> index_;
};

// Builds the value while refusing duplicate keys and deep nesting, which the
// library's own parser would accept (the last duplicate silently winning).
// Values are made in their final place, as the library's own builder does,
// rather than moved into their parent once complete.
class StrictBuilder {
public:
    StrictBuilder(std::size_t max_depth, std::span<const std::span<const std::string_view>> map_paths)
        : max_depth_{max_depth}, map_paths_{map_paths} {
        stack_.reserve(std::min<std::size_t>(max_depth, 16));
    }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Value::number_integer_t v) { return put(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(v); }
    // Strings and keys are copied, not moved: the lexer's buffer then keeps
    // its room for the next one instead of growing again byte by byte.
    bool string(std::string& v) { return put(v); }
    bool binary(Value::binary_t&) { return fail({"binary values are not JSON"}); }

    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool key(std::string& k) {
        Frame& top = stack_.back();
        replace_ = top.position_of(k);
        if (replace_ && !top.is_map) return fail(duplicate_field(k));
        pending_key_ = k;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (!error_) error_ = Error{fmt::format("invalid JSON at byte {}", position)};
        return false;
    }

    std::expected<Value, Error> result() {
        if (error_) return std::unexpected(*error_);
        return std::move(root_);
    }

private:
    struct Frame {
        Value* value;
        MemberIndex index{};
        std::uint64_t on_map_paths = 0;  // bit i: this object lies on map path i
        bool is_map = false;

        std::optional<std::size_t> position_of(const std::string& key) const {
            return index.position_of(value->get_ref<const Value::object_t&>(), key);
        }
        void appended(const Value::object_t& members) { index.appended(members); }
    };

    bool fail(Error e) {
        if (!error_) error_ = std::move(e);
        return false;
    }

    // Makes the next value (of the top container, or the root) from `v`.
    template <typename V>
    Value& place(V&& v) {
        if (stack_.empty()) {
            root_ = Value(std::forward<V>(v));
            return root_;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Value::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return items.back();
        }
        auto& members = top.value->get_ref<Value::object_t&>();
        if (replace_) {
            Value& member = (members.begin() + static_cast<std::ptrdiff_t>(*replace_))->second;
            member = Value(std::forward<V>(v));
            replace_.reset();
            return member;
        }
        // Appended without the ordered object's own look-up, which scans
        // every member: `key` has already refused duplicates.
        members.emplace_back(std::move(pending_key_), std::forward<V>(v));
        top.appended(members);
        return members.back().second;
    }

    template <typename V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    bool open(Value::value_t type) {
        if (stack_.size() >= max_depth_) return fail({"recursion limit exceeded"});
        const std::size_t depth = stack_.size();
        std::uint64_t on_paths = 0;
        bool is_map = false;
        if (type == Value::value_t::object) {
            for (std::size_t i = 0; i < map_paths_.size() && i < 64; ++i) {
                const auto& path = map_paths_[i];
                const std::uint64_t bit = std::uint64_t{1} << i;
                const bool on = depth == 0 || ((stack_.back().on_map_paths & bit) != 0 &&
                                               stack_.back().value->is_object() && depth <= path.size() &&
                                               pending_key_ == path[depth - 1]);
                if (!on) continue;
                on_paths |= bit;
                is_map = is_map || (!path.empty() && depth == path.size());
            }
        }
        // A container's place stays put until it is closed: its parent takes
        // no other value meanwhile.
        Value& placed = place(type);
        stack_.push_back(Frame{.value = &placed, .on_map_paths = on_paths, .is_map = is_map});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    std::span<const std::span<const std::string_view>> map_paths_;  // at most 64
    std::vector<Frame> stack_;
    std::string pending_key_;                // the member name read last
    std::optional<std::size_t> replace_;     // a repeated map key overwrites this member
    Value root_;
    std::optional<Error> error_;
};

// Reads well-formed text without the library's lexer, which keeps a second
// copy of every token for its error messages and takes a string byte by
// byte. What it reads, it reads as the library does; on anything else (an
// error of any kind, a repeated key, a number that overflows, a byte order
// mark) it gives up, and the library-based builder reads the text again
// and words the error.
class PlainReader {
public:
    PlainReader(std::string_view text, std::size_t max_depth)
        : at_{text.data()}, end_{text.data() + text.size()}, max_depth_{std::min(max_depth, deepest)} {}

    std::optional<Value> read() {
        Value root;
        space();
        if (!value(root, 0)) return std::nullopt;
        space();
        if (at_ != end_) return std::nullopt;
        return root;
    }

private:
    // Deeper nesting goes to the builder, whose stack is not the thread's.
    static constexpr std::size_t deepest = 512;

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    bool value(Value& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"':
            out = Value::value_t::string;
            return string(out.get_ref<std::string&>());
        case 't': return literal("true", out, true);
        case 'f': return literal("false", out, false);
        case 'n': return literal("null", out, nullptr);
        default: return number(out);
        }
    }

    template <typename V>
    bool literal(std::string_view word, Value& out, V v) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view{at_, word.size()} != word)
            return false;
        at_ += word.size();
        out = v;
        return true;
    }

    bool object(Value& out, std::size_t depth) {
        if (depth >= max_depth_) return false;
        ++at_;
        out = Value::value_t::object;
        auto& members = out.get_ref<Value::object_t&>();
        space();
        if (take('}')) return true;
        MemberIndex index;
        for (;;) {
            std::string key;
            if (at_ == end_ || *at_ != '"' || !string(key)) return false;
            if (index.position_of(members, key)) return false;
            space();
            if (!take(':')) return false;
            space();
            // Appended without the ordered object's own look-up, which scans
            // every member.
            members.emplace_back(std::move(key), nullptr);
            index.appended(members);
            if (!value(members.back().second, depth + 1)) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return false;
            space();
        }
    }

    bool array(Value& out, std::size_t depth) {
        if (depth >= max_depth_) return false;
        ++at_;
        out = Value::value_t::array;
        auto& items = out.get_ref<Value::array_t&>();
        space();
        if (take(']')) return true;
        for (;;) {
            items.emplace_back();
            if (!value(items.back(), depth + 1)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
            space();
        }
    }

    // One UTF-8 sequence led by a byte above 0x7F.
    bool sequence(std::string& out) {
        const std::size_t length = detail::sequence_length(reinterpret_cast<const unsigned char*>(at_),
                                                           static_cast<std::size_t>(end_ - at_));
        if (length == 0) return false;
        out.append(at_, length);
        at_ += length;
        return true;
    }

    bool hex4(unsigned& out) {
        if (end_ - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            out = out * 16 + digit;
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool escape(std::string& out) {
        if (at_ == end_) return false;
        switch (*at_++) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return false;
        }
        unsigned code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    // At the opening quote; appends the text to `out`.
    bool string(std::string& out) {
        ++at_;
        for (;;) {
            const char* run = at_;
            at_ = detail::plain_run(at_, end_);
            out.append(run, at_);
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                ++at_;
                if (!escape(out)) return false;
            } else if (c < 0x20 || !sequence(out)) {
                return false;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Integers that fit are kept as the library keeps them (unsigned unless
    // negative); floats are read with the same rounding. Whatever else the
    // library would do with a number (an overflowing one becomes a float) is
    // left to it.
    bool number(Value& out) {
        const char* start = at_;
        take('-');
        if (take('0')) {
        } else if (at_ != end_ && is_digit(*at_)) {
            while (at_ != end_ && is_digit(*at_)) ++at_;
        } else {
            return false;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (!take('+')) take('-');
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        if (whole && *start == '-') return converted<Value::number_integer_t>(start, out);
        if (whole) return converted<Value::number_unsigned_t>(start, out);
        return converted<Value::number_float_t>(start, out);
    }

    template <typename N>
    bool converted(const char* start, Value& out) {
        N n{};
        const auto [end, error] = std::from_chars(start, at_, n);
        if (error != std::errc{} || end != at_) return false;
        out = n;
        return true;
    }

    const char* at_;
    const char* end_;
    std::size_t max_depth_;
};

std::string one_of(std::span<const std::string_view> names, std::string_view none) {
    switch (names.size()) {
    case 0: return std::string{none};
    case 1: return fmt::format("expected `{}`", *names.begin());
    case 2: return fmt::format("expected `{}` or `{}`", *names.begin(), *(names.begin() + 1));
    default: {
        std::string out = "expected one of ";
        bool first = true;
        for (auto name : names) {
            if (!first) out += ", ";
            out += fmt::format("`{}`", name);
            first = false;
        }
        return out;
    }
    }
}

template <typename T>
std::expected<T, Error> read_integer(const Value& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0) return std::unexpected(invalid_value(v, expected));
            if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, expected));
        } else {
            if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, expected));
        }
        return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth) {
    return parse_with_maps(text, {}, max_depth);
}

std::expected<Value, Error> parse_with_map(std::string_view text, std::span<const std::string_view> map_path,
                                           std::size_t max_depth) {
    const std::span<const std::string_view> paths[] = {map_path};
    return parse_with_maps(text, paths, max_depth);
}

std::expected<Value, Error> parse_with_maps(std::string_view text,
                                            std::span<const std::span<const std::string_view>> map_paths,
                                            std::size_t max_depth) {
    // The library's lexer takes a NUL byte for the end of the input, which
    // would let `1\0x` read as `1`; valid JSON text never holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(Error{fmt::format("invalid JSON at byte {}", nul + 1)});
    // A repeated key, which a map takes, sends the text to the builder.
    if (auto plain = PlainReader{text, max_depth}.read()) return std::move(*plain);
    StrictBuilder builder{max_depth, map_paths};
    Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
    return builder.result();
}

std::string describe(const Value& found) {
    switch (found.type()) {
    case Value::value_t::string: return fmt::format("string {}", found.dump());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", found.dump());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", found.dump());
    case Value::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::null: return "null";
    default: return "value";
    }
}

Error invalid_type(const Value& found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

Error invalid_value(const Value& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

Error missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

Error unknown_field(std::string_view key, std::initializer_list<std::string_view> expected) {
    return {fmt::format("unknown field `{}`, {}", key,
                        one_of({expected.begin(), expected.size()}, "there are no fields"))};
}

Error unknown_variant(std::string_view word, std::initializer_list<std::string_view> expected) {
    return unknown_variant(word, std::span<const std::string_view>{expected.begin(), expected.size()});
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
    return {fmt::format("unknown variant `{}`, {}", word, one_of(expected, "there are no variants"))};
}

std::expected<std::string, Error> Read<std::string>::from(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, Error> Read<bool>::from(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<std::uint64_t, Error> Read<std::uint64_t>::from(const Value& v) {
    return read_integer<std::uint64_t>(v, "u64");
}

std::expected<std::uint32_t, Error> Read<std::uint32_t>::from(const Value& v) {
    return read_integer<std::uint32_t>(v, "u32");
}

std::expected<std::int64_t, Error> Read<std::int64_t>::from(const Value& v) {
    return read_integer<std::int64_t>(v, "i64");
}

std::expected<double, Error> Read<double>::from(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

std::optional<std::uint64_t> whole(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    auto value = read<std::uint64_t>(*found);
    if (!value) return std::nullopt;
    return *value;
}

std::expected<ObjectReader, Error> ObjectReader::of(const Value& value, std::string_view expecting) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
    return ObjectReader{value};
}

const Value* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

std::expected<void, Error> ObjectReader::deny_unknown(std::initializer_list<std::string_view> known) const {
    for (const auto& [key, member] : object_->items()) {
        bool listed = false;
        for (auto k : known) listed = listed || k == key;
        if (!listed) return std::unexpected(unknown_field(key, known));
    }
    return {};
}

}  // namespace corvane::json
