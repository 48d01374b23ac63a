/*
 * Steps through UTF-8 text one character at a time to cut it or to look for white space and
 * control characters, and finds a profile in the registry for changes in place.
 */
#include "agents/accounts/profiles/support.h"

#include <cstddef>
#include <optional>

#include "text/trim.h"

namespace corvane::agents::profiles {

namespace {

struct Decoded {
    char32_t point;
    std::size_t length;
};

// One scalar value; a malformed byte counts as itself.
Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, so callers never step past
    // the end.
    if (at + length > text.size()) length = 1;
    if (length == 1) return {byte, 1};
    // Keeps the lead byte's payload bits: for C3 A9, C3 & 1F is 3, and 3 << 6 | 29 gives E9.
    char32_t point = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {byte, 1};
        point = (point << 6) | (next & 0x3F);
    }
    return {point, length};
}

// A stray byte 85 decodes to 85, so it counts as a control here too.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode(text, at).length;
    return text.substr(0, at);
}

bool has_space_or_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto one = decode(text, at);
        if (text::is_white_space(one.point) || is_control(one.point)) return true;
        at += one.length;
    }
    return false;
}

bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto one = decode(text, at);
        if (is_control(one.point)) return true;
        at += one.length;
    }
    return false;
}

// The pointer aims into the registry itself, so a write through it changes the stored profile.
Profile* find_mut(Profiles& registry, std::string_view engine, std::string_view id) {
    auto list = registry.by_engine.find(std::string{engine});
    if (list == registry.by_engine.end()) return nullptr;
    for (auto& profile : list->second)
        if (profile.id == id) return &profile;
    return nullptr;
}

}  // namespace corvane::agents::profiles
