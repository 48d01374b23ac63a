#include "assistant/shortcut.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "assistant/chars.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::assistant {

namespace {

struct KeyWord {
    std::string_view typed;  // upper case
    std::string_view normal;
};

enum Modifier : std::size_t { ctrl, alt, shift, cmd, modifier_count };

constexpr std::array<std::string_view, modifier_count> modifier_names{"Ctrl", "Alt", "Shift", "Cmd"};

struct ModifierWord {
    std::string_view typed;
    Modifier modifier;
};

constexpr ModifierWord modifier_words[] = {
    {"CTRL", ctrl},           {"CONTROL", ctrl},       {"ALT", alt},
    {"OPTION", alt},          {"SHIFT", shift},        {"CMD", cmd},
    {"COMMAND", cmd},         {"META", cmd},           {"SUPER", cmd},
    {"CMDORCTRL", cmd},       {"CMDORCONTROL", cmd},   {"COMMANDORCTRL", cmd},
    {"COMMANDORCONTROL", cmd},
};

constexpr KeyWord named_keys[] = {
    {"SPACE", "Space"},
    {"ENTER", "Enter"},
    {"RETURN", "Enter"},
    {"TAB", "Tab"},
    {"ESCAPE", "Escape"},
    {"ESC", "Escape"},
    {"BACKSPACE", "Backspace"},
    {"DELETE", "Delete"},
    {"HOME", "Home"},
    {"END", "End"},
    {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"},
    {"UP", "Up"},
    {"ARROWUP", "Up"},
    {"DOWN", "Down"},
    {"ARROWDOWN", "Down"},
    {"LEFT", "Left"},
    {"ARROWLEFT", "Left"},
    {"RIGHT", "Right"},
    {"ARROWRIGHT", "Right"},
    {"BACKQUOTE", "Backquote"},
    {"`", "Backquote"},
    {"MINUS", "Minus"},
    {"-", "Minus"},
    {"EQUAL", "Equal"},
    {"=", "Equal"},
    {"BRACKETLEFT", "BracketLeft"},
    {"[", "BracketLeft"},
    {"BRACKETRIGHT", "BracketRight"},
    {"]", "BracketRight"},
    {"BACKSLASH", "Backslash"},
    {"\\", "Backslash"},
    {"SEMICOLON", "Semicolon"},
    {";", "Semicolon"},
    {"QUOTE", "Quote"},
    {"'", "Quote"},
    {"COMMA", "Comma"},
    {",", "Comma"},
    {"PERIOD", "Period"},
    {".", "Period"},
    {"SLASH", "Slash"},
    {"/", "Slash"},
};

std::string ascii_upper(std::string_view text) {
    std::string out{text};
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_key_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_key_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> key_name(std::string_view upper) {
    if (upper.size() == 1 && is_key_letter(upper[0])) return std::string{upper};
    if (upper.size() == 4 && upper.starts_with("KEY") && is_key_letter(upper[3])) return std::string{upper.substr(3)};
    if (upper.size() == 1 && is_key_digit(upper[0])) return std::string{upper};
    if (upper.size() == 6 && upper.starts_with("DIGIT") && is_key_digit(upper[5])) return std::string{upper.substr(5)};
    if (upper.starts_with('F') && upper.size() > 1) {
        const std::string_view rest = upper.substr(1);
        int number = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        // Written back it must be the same text: no F01, F+1 or F-1.
        if (error == std::errc{} && end == rest.data() + rest.size() && number >= 1 && number <= 20 &&
            fmt::format("F{}", number) == upper)
            return std::string{upper};
    }
    for (const auto& word : named_keys)
        if (word.typed == upper) return std::string{word.normal};
    return std::nullopt;
}

std::optional<Modifier> modifier_of(std::string_view upper) {
    for (const auto& word : modifier_words)
        if (word.typed == upper) return word.modifier;
    return std::nullopt;
}

}  // namespace

std::string to_message(const ShortcutError& error) {
    switch (error.kind) {
        case ShortcutError::Kind::empty: return "type a shortcut";
        case ShortcutError::Kind::too_long: return "that shortcut is too long";
        case ShortcutError::Kind::empty_piece: return "that is not a shortcut";
        case ShortcutError::Kind::key_before_modifier: return "a shortcut ends in one key, after its modifiers";
        case ShortcutError::Kind::unknown_key: return fmt::format("{} is not a key a shortcut can use", error.piece);
        case ShortcutError::Kind::no_key: return "a shortcut needs a key";
        case ShortcutError::Kind::no_modifier: return "a shortcut needs Control, Option or Command";
    }
    return "that is not a shortcut";
}

std::expected<std::string, ShortcutError> normalize_accelerator(std::string_view text) {
    using Kind = ShortcutError::Kind;
    const std::string_view trimmed = text::trim(text, text::separator_space);
    if (trimmed.empty()) return std::unexpected(ShortcutError{Kind::empty});
    if (char_count(trimmed) > shortcut_limit) return std::unexpected(ShortcutError{Kind::too_long});

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t plus = trimmed.find('+', start);
        pieces.push_back(text::trim(trimmed.substr(start, plus - start), text::separator_space));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    std::array<bool, modifier_count> held{};
    std::optional<std::string> key;
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        const std::string_view piece = pieces[at];
        if (piece.empty()) return std::unexpected(ShortcutError{Kind::empty_piece});
        const std::string upper = ascii_upper(piece);
        if (const auto modifier = modifier_of(upper)) {
            held[*modifier] = true;
            continue;
        }
        if (at + 1 != pieces.size()) return std::unexpected(ShortcutError{Kind::key_before_modifier});
        key = key_name(upper);
        if (!key) return std::unexpected(ShortcutError{Kind::unknown_key, std::string{piece}});
    }
    if (!key) return std::unexpected(ShortcutError{Kind::no_key});
    if (!held[ctrl] && !held[alt] && !held[cmd]) return std::unexpected(ShortcutError{Kind::no_modifier});

    std::string normal;
    for (std::size_t modifier = 0; modifier < modifier_count; ++modifier)
        if (held[modifier]) normal += fmt::format("{}+", modifier_names[modifier]);
    return normal + *key;
}

}  // namespace corvane::assistant
