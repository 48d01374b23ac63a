#include "agents/runtime/redact.h"

#include <array>

#include "text/case.h"

namespace corvane::agents {

bool looks_secret(std::string_view line) {
    const std::string lowered = text::lower(line);
    constexpr std::array<std::string_view, 5> words{"authorization", "token", "key", "secret", "bearer"};
    for (auto word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

std::vector<std::string> redact_tail(std::string_view text, std::size_t lines) {
    std::vector<std::string_view> all;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start);
            end = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        all.push_back(line);
        start = end + 1;
    }
    const std::size_t first = all.size() > lines ? all.size() - lines : 0;
    std::vector<std::string> kept;
    for (std::size_t i = first; i < all.size(); ++i)
        if (!looks_secret(all[i])) kept.emplace_back(all[i]);
    return kept;
}

}  // namespace corvane::agents
