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
// breaks this does not compile.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::text {

template <typename E, std::size_t N>
class Words {
public:
    constexpr explicit Words(const std::pair<E, std::string_view> (&rows)[N]) {
        std::array<bool, N> seen{};
        for (std::size_t row = 0; row < N; ++row) {
            const auto index = static_cast<std::size_t>(rows[row].first);
            // Not a constant expression, so a bad constexpr table fails to compile.
            if (index >= N || seen[index]) throw "a word table lists each value of its enum once";
            for (std::size_t earlier = 0; earlier < row; ++earlier)
                if (rows[earlier].second == rows[row].second) throw "a word table spells each word once";
            seen[index] = true;
            by_value_[index] = rows[row].second;
        }
    }

    [[nodiscard]] constexpr std::string_view to_word(E value) const {
        return by_value_[static_cast<std::size_t>(value)];
    }

    // Every word, in the order of the enum's values.
    [[nodiscard]] constexpr std::span<const std::string_view, N> all() const { return by_value_; }

    // None for a word outside the table: what an unknown word means is the
    // caller's rule.
    [[nodiscard]] constexpr std::optional<E> from_word(std::string_view word) const {
        for (std::size_t index = 0; index < N; ++index)
            if (by_value_[index] == word) return static_cast<E>(index);
        return std::nullopt;
    }

private:
    std::array<std::string_view, N> by_value_{};
};

template <typename E, std::size_t N>
[[nodiscard]] constexpr Words<E, N> words(const std::pair<E, std::string_view> (&rows)[N]) {
    return Words<E, N>{rows};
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

    template <std::size_t N>
    [[nodiscard]] static OpenWord of(std::string_view word, const Words<E, N>& table) {
        if (const auto value = table.from_word(word)) return *value;
        OpenWord out;
        out.other_ = std::string{word};
        return out;
    }

    template <std::size_t N>
    [[nodiscard]] std::string_view word(const Words<E, N>& table) const {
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
