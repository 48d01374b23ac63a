#include "agents/google/names/names.h"

#include <algorithm>
#include <string>

#include "text/case.h"

namespace corvane::agents::google {

bool valid_local(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_name(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const auto allowed = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    };
    if (!std::ranges::all_of(text, allowed)) return false;
    const std::string lower = text::lower(text);
    return lower != "corvane" && !lower.starts_with("corvane_session_");
}

}  // namespace corvane::agents::google
