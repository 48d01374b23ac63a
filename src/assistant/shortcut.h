#pragma once

// The shortcut grammar: fixed modifier names in a fixed order and one key of
// a fixed vocabulary, joined by "+" ("Alt+Space").

#include <expected>
#include <string>
#include <string_view>

namespace corvane::assistant {

inline constexpr std::size_t shortcut_limit = 64;  // characters

struct ShortcutError {
    enum class Kind { empty, too_long, empty_piece, key_before_modifier, unknown_key, no_key, no_modifier };
    Kind kind = Kind::empty;
    std::string piece{};  // unknown_key: the key as typed
};

// The sentence the page shows as it is.
[[nodiscard]] std::string to_message(const ShortcutError& error);

// The normal form of a shortcut text (valid UTF-8), or the first fault
// found. Pure.
[[nodiscard]] std::expected<std::string, ShortcutError> normalize_accelerator(std::string_view text);

}  // namespace corvane::assistant
