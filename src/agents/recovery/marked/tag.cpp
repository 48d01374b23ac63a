/*
 * Writes and reads the mark that ties a process to its work: tag sets it in a child's environment,
 * work_of and tag_in read it back.
 */
#include "agents/recovery/marked/tag.h"

#include <algorithm>

namespace corvane::agents::marked {

void tag(Environment& env, std::string_view work) {
    std::erase_if(env, [](const auto& pair) { return pair.first == work_variable; });
    env.emplace_back(std::string{work_variable}, std::string{work});
}

std::optional<std::string> work_of(const Environment& env) {
    for (const auto& [name, value] : env)
        if (name == work_variable) return value;
    return std::nullopt;
}

std::optional<std::string> tag_in(const std::vector<std::string>& environ) {
    const std::string prefix = std::string{work_variable} + "=";
    for (const auto& entry : environ) {
        if (!entry.starts_with(prefix)) continue;
        // An empty first entry ends the search, so a later entry with a value is not used.
        if (entry.size() == prefix.size()) return std::nullopt;
        return entry.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace corvane::agents::marked
