// The working-folder and persona checks of a start.

#include <system_error>

#include <fmt/format.h>

#include "agents/session/lifecycle/lifecycle.h"

namespace corvane::agents::session {

// Resolves symbolic links, "." and ".." first, so the root and home comparisons below work on real
// paths and a link to the home folder is refused like the home folder itself.
std::expected<std::filesystem::path, std::string> validate_cwd(std::string_view folder, std::string_view home) {
    if (folder.empty()) return std::unexpected(std::string{"choose a repository folder"});
    std::error_code error;
    const auto canonical = std::filesystem::canonical(std::filesystem::path{folder}, error);
    if (error) return std::unexpected(fmt::format("{} does not exist", folder));
    if (!std::filesystem::is_directory(canonical, error))
        return std::unexpected(fmt::format("{} is not a directory", folder));
    if (canonical == canonical.root_path())
        return std::unexpected(std::string{"the filesystem root cannot be a session folder"});
    // Only an exact match is refused, so folders inside home pass. A home that cannot be resolved
    // sets the error and skips this comparison.
    const auto home_canonical = std::filesystem::canonical(std::filesystem::path{home}, error);
    if (!error && home_canonical == canonical)
        return std::unexpected(std::string{"your home folder cannot be a session folder — pick a repository inside it"});
    return canonical;
}

bool valid_persona(std::string_view name) {
    // The empty test must come before front(), which is undefined on an empty view.
    if (name.empty() || name.size() > 40) return false;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (!lower(name.front())) return false;
    // A one-letter name leaves nothing to loop over and passes; "a-9" passes too, while "9a" has
    // already failed on its first character.
    for (const char c : name.substr(1))
        if (!lower(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    return true;
}

}  // namespace corvane::agents::session
