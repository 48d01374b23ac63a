#pragma once

// One table between an enum and the words that stand for its values where
// peers, pages and stored files see them, so each word is spelled once.
//
//     enum class State : std::uint8_t { idle, busy };
//     inline constexpr auto state_words = text::words<State>({
//         {State::idle, "idle"},
//         {State::busy, "busy"},
//     });
//
// A table holds every value of its enum exactly once, values numbered from
// zero, in any row order, and spells each word once; a constexpr table that
// breaks this does not compile. The values are counted from the enum's own
// enumerators (value_count), so a value appended last without its word is
// refused like any other.

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::text {

namespace detail {

// GCC spells a template argument that names an enumerator by its name, and
// any other value of the enum as a cast, "(E)4".
template <auto V>
constexpr bool names_enumerator() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr auto at = signature.rfind("V = ");
    static_assert(at != std::string_view::npos, "value_count reads the compiler's spelling of a template argument");
    return signature[at + 4] != '(';
}

template <typename E, std::size_t I>
constexpr std::size_t count_from() {
    using Underlying = std::underlying_type_t<E>;
    if constexpr (I > static_cast<std::size_t>(std::numeric_limits<Underlying>::max())) return I;
    else if constexpr (!names_enumerator<static_cast<E>(I)>()) return I;
    else return count_from<E, I + 1>();
}

}  // namespace detail

// How many values an enum numbered from zero has: its enumerators, counted
// by the compiler up to the first number that names none. A table sized by
// it cannot go stale the day a value is appended.
template <typename E>
    requires std::is_enum_v<E>
inline constexpr std::size_t value_count = detail::count_from<E, 0>();

// Whether a table indexed by an enum holds one row per value, row i keyed
// (by `key`) with value i: checked where a row is read by its value's number.
template <typename Rows, typename Row, typename E>
    requires std::is_enum_v<E>
constexpr bool one_row_per_value(const Rows& rows, E Row::*key) {
    std::size_t index = 0;
    for (const auto& row : rows) {
        if (row.*key != static_cast<E>(index)) return false;
        ++index;
    }
    return index == value_count<E>;
}

template <typename E>
class Words;

namespace detail {

// Checked where words() is named, ahead of evaluating the rows, so a missing
// word is one short error at the table.
template <typename E, std::size_t N>
struct TableOf {
    static_assert(N == value_count<E>, "a word table needs one row for each value of its enum E: the table required "
                                       "from here lacks the word of a value");
    using type = Words<E>;
};

}  // namespace detail

template <typename E>
class Words {
public:
    static constexpr std::size_t size = value_count<E>;

    [[nodiscard]] constexpr std::string_view to_word(E value) const {
        return by_value_[static_cast<std::size_t>(value)];
    }

    // Every word, in the order of the enum's values.
    [[nodiscard]] constexpr std::span<const std::string_view, size> all() const { return by_value_; }

    // None for a word outside the table: what an unknown word means is the
    // caller's rule.
    [[nodiscard]] constexpr std::optional<E> from_word(std::string_view word) const {
        for (std::size_t index = 0; index < size; ++index)
            if (by_value_[index] == word) return static_cast<E>(index);
        return std::nullopt;
    }

private:
    // Made by words() alone, which checks the count first.
    template <typename T, std::size_t N>
    friend constexpr typename detail::TableOf<T, N>::type words(const std::pair<T, std::string_view> (&rows)[N]);

    template <std::size_t N>
    constexpr explicit Words(const std::pair<E, std::string_view> (&rows)[N]) {
        std::array<bool, size> seen{};
        for (std::size_t row = 0; row < N; ++row) {
            const auto index = static_cast<std::size_t>(rows[row].first);
            // Not a constant expression, so a bad constexpr table fails to compile.
            if (index >= size || seen[index]) throw "a word table lists each value of its enum once";
            for (std::size_t earlier = 0; earlier < row; ++earlier)
                if (rows[earlier].second == rows[row].second) throw "a word table spells each word once";
            seen[index] = true;
            by_value_[index] = rows[row].second;
        }
    }

    std::array<std::string_view, size> by_value_{};
};

template <typename E, std::size_t N>
[[nodiscard]] constexpr typename detail::TableOf<E, N>::type words(const std::pair<E, std::string_view> (&rows)[N]) {
    return Words<E>{rows};
}

// A word of a stored record that a newer build, or a person, may have
// written outside the table: one of the enum's values, or the word kept as
// read, so that writing the record back gives the same bytes. A word outside
// the table equals none of the values.
template <typename E>
class OpenWord {
public:
    constexpr OpenWord() = default;
    constexpr OpenWord(E value) : value_{value} {}  // NOLINT: a value is a word of the table

    [[nodiscard]] static OpenWord of(std::string_view word, const Words<E>& table) {
        if (const auto value = table.from_word(word)) return *value;
        OpenWord out;
        out.other_ = std::string{word};
        return out;
    }

    [[nodiscard]] std::string_view word(const Words<E>& table) const {
        return other_ ? std::string_view{*other_} : table.to_word(value_);
    }

    // None for a word outside the table.
    [[nodiscard]] constexpr std::optional<E> known() const {
        if (other_) return std::nullopt;
        return value_;
    }

    friend bool operator==(const OpenWord&, const OpenWord&) = default;

private:
    E value_{};
    std::optional<std::string> other_;
};

}  // namespace corvane::text
