#include "agents/connection/engine_step/cache_name/cache_name.h"

#include <cstddef>

namespace corvane::agents::engine_step {

namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> claude_cache_name(std::string_view path) {
    std::string name;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        // One "-" per character, whatever its UTF-8 length.
        if ((byte & 0xC0) == 0x80) continue;
        name.push_back(name_char(path[i]) ? path[i] : '-');
        ++characters;
    }
    if (characters > 200) return std::nullopt;
    return name;
}

}  // namespace corvane::agents::engine_step
