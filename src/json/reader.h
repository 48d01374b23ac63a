#pragma once

// The strict JSON reader used for every file and message the program reads:
// duplicate keys are refused, nesting is limited, integers stay apart from
// floats and unsigned 64-bit values are kept whole. Typed reads word their
// errors the way the program reports them ("missing field `x`").

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Value = nlohmann::ordered_json;

struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::size_t default_max_depth = 128;

// Parses exactly one JSON value (white space around it allowed).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth = default_max_depth);

// Like `parse`, except that the object reached from the root by the member
// names of `map_path` is a map: a repeated key there replaces the earlier
// entry in place, as a hand-edited map means. Repeats anywhere else are
// still refused.
[[nodiscard]] std::expected<Value, Error> parse_with_map(std::string_view text,
                                                        std::span<const std::string_view> map_path,
                                                        std::size_t max_depth = default_max_depth);
// `parse_with_map` with several maps (at most 64), each named by its path
// from the root.
[[nodiscard]] std::expected<Value, Error> parse_with_maps(std::string_view text,
                                                         std::span<const std::span<const std::string_view>> map_paths,
                                                         std::size_t max_depth = default_max_depth);

// What a value is, as error messages name it: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "sequence", "map", "null".
[[nodiscard]] std::string describe(const Value& found);

[[nodiscard]] Error invalid_type(const Value& found, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& found, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view key);
[[nodiscard]] Error duplicate_field(std::string_view key);
[[nodiscard]] Error unknown_field(std::string_view key, std::initializer_list<std::string_view> expected);
[[nodiscard]] Error unknown_variant(std::string_view word, std::initializer_list<std::string_view> expected);
[[nodiscard]] Error unknown_variant(std::string_view word, std::span<const std::string_view> expected);

// Typed reads of one value. Specialised for the types the program reads.
template <typename T>
struct Read;

template <typename T>
[[nodiscard]] std::expected<T, Error> read(const Value& value) {
    return Read<T>::from(value);
}

template <>
struct Read<std::string> {
    static std::expected<std::string, Error> from(const Value& v);
};
template <>
struct Read<bool> {
    static std::expected<bool, Error> from(const Value& v);
};
template <>
struct Read<std::uint64_t> {
    static std::expected<std::uint64_t, Error> from(const Value& v);
};
template <>
struct Read<std::uint32_t> {
    static std::expected<std::uint32_t, Error> from(const Value& v);
};
template <>
struct Read<std::int64_t> {
    static std::expected<std::int64_t, Error> from(const Value& v);
};
template <>
struct Read<double> {
    static std::expected<double, Error> from(const Value& v);
};
template <>
struct Read<Value> {
    static std::expected<Value, Error> from(const Value& v) { return v; }
};
template <typename T>
struct Read<std::vector<T>> {
    static std::expected<std::vector<T>, Error> from(const Value& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto one = read<T>(item);
            if (!one) return std::unexpected(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    }
};

template <typename T>
struct Read<std::map<std::string, T>> {
    static std::expected<std::map<std::string, T>, Error> from(const Value& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [key, item] : v.items()) {
            auto one = read<T>(item);
            if (!one) return std::unexpected(one.error());
            out.insert_or_assign(key, std::move(*one));
        }
        return out;
    }
};

// The member `key` of an object when it is a JSON number holding a
// non-negative integer; none for anything else, a non-object included.
// For checks that compare a reply's member with a value already known.
[[nodiscard]] std::optional<std::uint64_t> whole(const Value& object, std::string_view key);

// Reads the members of one JSON object. Absent keys and JSON null both read
// as none for optional members.
class ObjectReader {
public:
    // Fails with the invalid-type message when `value` is not an object;
    // `expecting` names what was expected ("struct Delivery").
    [[nodiscard]] static std::expected<ObjectReader, Error> of(const Value& value,
                                                               std::string_view expecting = "a map");

    template <typename T>
    [[nodiscard]] std::expected<T, Error> required(std::string_view key) const {
        const Value* member = find(key);
        if (member == nullptr) return std::unexpected(missing_field(key));
        return read<T>(*member);
    }

    template <typename T>
    [[nodiscard]] std::expected<std::optional<T>, Error> optional(std::string_view key) const {
        const Value* member = find(key);
        if (member == nullptr || member->is_null()) return std::optional<T>{};
        auto value = read<T>(*member);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>{std::move(*value)};
    }

    [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }

    // Refuses the first member whose key is not among `known`.
    [[nodiscard]] std::expected<void, Error> deny_unknown(std::initializer_list<std::string_view> known) const;

    [[nodiscard]] const Value& value() const { return *object_; }

private:
    explicit ObjectReader(const Value& object) : object_{&object} {}
    [[nodiscard]] const Value* find(std::string_view key) const;
    const Value* object_;
};

}  // namespace corvane::json
