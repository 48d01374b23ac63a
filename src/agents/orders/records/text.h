#pragma once

// Small readers the order records and kinds share: whole counts of JSON
// numbers and character-wise walks over UTF-8 text (JSON strings are valid
// UTF-8, so no check is made here).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::agents::orders {

// A JSON number written as a non-negative integer; 1.0, -1 and anything
// else give none.
[[nodiscard]] inline std::optional<std::uint64_t> count_of(const nlohmann::ordered_json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Calls `each(bytes, code point)` per character until it answers false.
template <typename F>
void for_each_char(std::string_view text, F&& each) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t take = std::min(length, text.size() - at);
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; i < take; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (!each(text.substr(at, take), c)) return;
        at += take;
    }
}

[[nodiscard]] inline std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for_each_char(text, [&count](std::string_view, char32_t) {
        ++count;
        return true;
    });
    return count;
}

[[nodiscard]] inline std::string first_chars(std::string_view text, std::size_t most) {
    std::string kept;
    std::size_t count = 0;
    for_each_char(text, [&](std::string_view one, char32_t) {
        if (count == most) return false;
        kept.append(one);
        ++count;
        return true;
    });
    return kept;
}

}  // namespace corvane::agents::orders
