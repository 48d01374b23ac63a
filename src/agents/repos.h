#pragma once

// Recorded working folders per agent, "agents/repos.json".
// TODO(repositories): the folder records, their older forms and their file
// replace this stand-in, which keeps one folder per agent key as
// {"version":1,"folders":{"<key>":"<folder>"}}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace corvane::agents::repos {

struct Repos {
    std::map<std::string, std::string> folders;
    std::uint64_t rewritten = 0;  // entries the load rewrote from an older form
    // Launch pipeline: working folders by their last use, Unix seconds;
    // "used" in the file, written only when not empty.
    std::map<std::string, std::uint64_t> used;

    // Empty when the file is missing or unreadable.
    [[nodiscard]] static Repos load(const std::filesystem::path& path);
    // Drops mappings whose folder is gone; their number.
    [[nodiscard]] std::uint64_t prune();
    void touch_at(const std::string& folder, std::uint64_t now) { used[folder] = now; }
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::repos
