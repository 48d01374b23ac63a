#pragma once

// One table of a stored record's members, read and written from the same
// names: the writer emits them in table order, the reader takes each with
// the strict reader's rules and words. A record with odd rules (a value
// checked against another, a list of nested records) keeps that step beside
// its table.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/reader.h"
#include "text/words.h"

namespace corvane::json {

enum class Presence : std::uint8_t {
    // Read: "missing field" when absent. Written always.
    required,
    // Read: absent or null leaves the member as it was. Written always; an
    // empty std::optional as null.
    optional,
    // Read like `optional`. Not written when the member is an empty
    // std::optional, an empty container or a false flag.
    omit_when_empty,
    // Read: absent leaves the member as it was; a null is read as the value
    // and refused by the member type's own rules. Written always.
    defaulted,
};

namespace detail {

template <typename T>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
    using Record = R;
    using Type = M;
};

// `Or<T>`: the inner type of an optional, `T` for any other.
template <typename T>
struct Optional : std::false_type {
    template <typename U>
    using Or = U;
};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
    using Inner = T;
    template <typename>
    using Or = T;
};

}  // namespace detail

template <auto Member>
struct Field {
    using Record = typename detail::MemberOf<decltype(Member)>::Record;
    using Type = typename detail::MemberOf<decltype(Member)>::Type;

    std::string_view name;
    Presence presence = Presence::required;

    [[nodiscard]] std::expected<void, Error> read(const ObjectReader& reader, Record& record) const {
        auto& member = record.*Member;
        if (presence == Presence::defaulted) {
            if (!reader.has(name)) return {};
            using Read = typename detail::Optional<Type>::template Or<Type>;
            auto value = reader.required<Read>(name);
            if (!value) return std::unexpected(std::move(value.error()));
            member = std::move(*value);
            return {};
        }
        if constexpr (detail::Optional<Type>::value) {
            using Inner = typename detail::Optional<Type>::Inner;
            if (presence == Presence::required && !reader.has(name)) return std::unexpected(missing_field(name));
            auto value = reader.optional<Inner>(name);
            if (!value) return std::unexpected(std::move(value.error()));
            member = std::move(*value);
        } else if (presence == Presence::required) {
            auto value = reader.required<Type>(name);
            if (!value) return std::unexpected(std::move(value.error()));
            member = std::move(*value);
        } else {
            auto value = reader.optional<Type>(name);
            if (!value) return std::unexpected(std::move(value.error()));
            if (*value) member = std::move(**value);
        }
        return {};
    }

    void write(const Record& record, Value& out) const {
        const auto& member = record.*Member;
        if constexpr (detail::Optional<Type>::value) {
            if (member) out[std::string{name}] = *member;
            else if (presence != Presence::omit_when_empty) out[std::string{name}] = nullptr;
        } else {
            if constexpr (requires { member.empty(); })
                if (presence == Presence::omit_when_empty && member.empty()) return;
            if constexpr (std::is_same_v<Type, bool>)
                if (presence == Presence::omit_when_empty && !member) return;
            out[std::string{name}] = member;
        }
    }
};

template <auto Member>
[[nodiscard]] constexpr Field<Member> field(std::string_view name, Presence presence = Presence::required) {
    return {name, presence};
}

// A text::OpenWord member, read and written as a string by its word table:
// the string's errors are the strict reader's, and a word outside the table
// is kept as read.
template <auto Member, const auto& Table>
struct WordField {
    using Record = typename detail::MemberOf<decltype(Member)>::Record;
    using Type = typename detail::MemberOf<decltype(Member)>::Type;

    std::string_view name;
    Presence presence = Presence::required;

    [[nodiscard]] std::expected<void, Error> read(const ObjectReader& reader, Record& record) const {
        if (presence == Presence::required || (presence == Presence::defaulted && reader.has(name))) {
            auto word = reader.required<std::string>(name);
            if (!word) return std::unexpected(std::move(word.error()));
            record.*Member = Type::of(*word, Table);
        } else {
            auto word = reader.optional<std::string>(name);
            if (!word) return std::unexpected(std::move(word.error()));
            if (*word) record.*Member = Type::of(**word, Table);
        }
        return {};
    }

    void write(const Record& record, Value& out) const { out[std::string{name}] = (record.*Member).word(Table); }
};

template <auto Member, const auto& Table>
[[nodiscard]] constexpr WordField<Member, Table> word_field(std::string_view name,
                                                            Presence presence = Presence::required) {
    return {name, presence};
}

// A member of an enum whose words are all in its table, read and written as
// a string: a word outside the table is refused as an unknown variant.
template <auto Member, const auto& Table>
struct EnumField {
    using Record = typename detail::MemberOf<decltype(Member)>::Record;

    std::string_view name;
    Presence presence = Presence::required;

    [[nodiscard]] std::expected<void, Error> read(const ObjectReader& reader, Record& record) const {
        std::optional<std::string> word;
        if (presence == Presence::defaulted && !reader.has(name)) return {};
        if (presence == Presence::required || presence == Presence::defaulted) {
            auto required = reader.required<std::string>(name);
            if (!required) return std::unexpected(std::move(required.error()));
            word = std::move(*required);
        } else {
            auto optional = reader.optional<std::string>(name);
            if (!optional) return std::unexpected(std::move(optional.error()));
            if (!*optional) return {};
            word = std::move(*optional);
        }
        const auto value = Table.from_word(*word);
        if (!value) return std::unexpected(unknown_variant(*word, Table.all()));
        record.*Member = *value;
        return {};
    }

    void write(const Record& record, Value& out) const { out[std::string{name}] = Table.to_word(record.*Member); }
};

template <auto Member, const auto& Table>
[[nodiscard]] constexpr EnumField<Member, Table> enum_field(std::string_view name,
                                                            Presence presence = Presence::required) {
    return {name, presence};
}

// A member with a reader and writer of its own for its one value (a word
// that may also come with data, a nested record, say), in its place among
// the others. For a std::optional member they take the inner value, and a
// null reads as none unless the member is `defaulted`. A table that is only
// written may give nullptr for the reader.
template <auto Member, auto ReadValue, auto WriteValue>
struct ValueField {
    using Record = typename detail::MemberOf<decltype(Member)>::Record;
    using Type = typename detail::MemberOf<decltype(Member)>::Type;

    std::string_view name;
    Presence presence = Presence::required;

    [[nodiscard]] std::expected<void, Error> read(const ObjectReader& reader, Record& record) const {
        const auto found = reader.value().find(name);
        if (found == reader.value().end()) {
            if (presence == Presence::required) return std::unexpected(missing_field(name));
            return {};
        }
        const bool null_is_none = presence != Presence::defaulted &&
                                  (detail::Optional<Type>::value || presence == Presence::optional ||
                                   presence == Presence::omit_when_empty);
        if (found->is_null() && null_is_none) {
            if constexpr (detail::Optional<Type>::value) record.*Member = std::nullopt;
            return {};
        }
        auto value = ReadValue(*found);
        if (!value) return std::unexpected(std::move(value.error()));
        record.*Member = std::move(*value);
        return {};
    }

    void write(const Record& record, Value& out) const {
        const auto& member = record.*Member;
        if constexpr (detail::Optional<Type>::value) {
            if (member) out[std::string{name}] = WriteValue(*member);
            else if (presence != Presence::omit_when_empty) out[std::string{name}] = nullptr;
        } else {
            out[std::string{name}] = WriteValue(member);
        }
    }
};

template <auto Member, auto ReadValue, auto WriteValue>
[[nodiscard]] constexpr ValueField<Member, ReadValue, WriteValue> value_field(std::string_view name,
                                                                              Presence presence = Presence::required) {
    return {name, presence};
}

// A u64 member of a file that takes only a non-negative integer as JSON
// writes it: a negative zero, which the strict reader takes as 0, is refused
// as an invalid value.
[[nodiscard]] inline std::expected<std::uint64_t, Error> read_unsigned_number(const Value& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return std::unexpected(invalid_value(value, "u64"));
    return read<std::uint64_t>(value);
}
[[nodiscard]] inline Value unsigned_number_json(std::uint64_t value) { return value; }

template <auto Member>
[[nodiscard]] constexpr ValueField<Member, read_unsigned_number, unsigned_number_json> unsigned_number_field(
    std::string_view name, Presence presence = Presence::required) {
    return {name, presence};
}

template <typename... F>
class Fields {
public:
    constexpr explicit Fields(F... fields) : fields_{fields...} {}

    // The members' names in table order.
    [[nodiscard]] constexpr std::array<std::string_view, sizeof...(F)> names() const {
        return std::apply(
            [](const auto&... field) { return std::array<std::string_view, sizeof...(F)>{field.name...}; }, fields_);
    }

    // Reads the members in table order into `record`; the first failure.
    template <typename Record>
    [[nodiscard]] std::expected<void, Error> read(const ObjectReader& reader, Record& record) const {
        std::expected<void, Error> result;
        std::apply([&](const auto&... field) { static_cast<void>(((result = field.read(reader, record)) && ...)); },
                   fields_);
        return result;
    }

    // `value` read as an object (`expecting` names it in the type error)
    // into a default-made record.
    template <typename Record>
    [[nodiscard]] std::expected<Record, Error> read(const Value& value, std::string_view expecting) const {
        auto reader = ObjectReader::of(value, expecting);
        if (!reader) return std::unexpected(std::move(reader.error()));
        Record record{};
        if (auto members = read(*reader, record); !members) return std::unexpected(std::move(members.error()));
        return record;
    }

    // Adds the members to `out` in table order.
    template <typename Record>
    void write(const Record& record, Value& out) const {
        std::apply([&](const auto&... field) { (field.write(record, out), ...); }, fields_);
    }

    template <typename Record>
    [[nodiscard]] Value write(const Record& record) const {
        Value out = Value::object();
        write(record, out);
        return out;
    }

private:
    std::tuple<F...> fields_;
};

}  // namespace corvane::json
