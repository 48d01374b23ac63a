/*
 * Judges an archive from its listing and from its unpacked tree, keeping no state between calls.
 * check_listing consumes the text by narrowing a view line by line and stops at the first refused
 * name. tree_is_plain recurses into each folder it meets and stops at the first entry that is
 * neither folder nor regular file.
 */
#include "agents/google/listing.h"

namespace corvane::agents::google {

std::optional<std::string> check_listing(std::string_view listing) {
    bool any = false;
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        // A last line without a line feed leaves an empty view, which ends the loop.
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                                 line.back() == '\v' || line.back() == '\f'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        any = true;
        if (line.front() == '/' || line.front() == '\\') return std::string{"extension_unavailable"};
        // Whole components are compared: "a/../b" splits into "a" and ".." and is refused, while
        // "a..b" passes.
        std::size_t at = 0;
        while (at <= line.size()) {
            const auto next = line.find_first_of("/\\", at);
            const auto part = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
            if (part == "..") return std::string{"extension_unavailable"};
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
    }
    // An archive that lists nothing cannot hold what is looked for.
    if (!any) return std::string{"extension_unavailable"};
    return std::nullopt;
}

bool tree_is_plain(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it{folder, error};
    if (error) return false;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        // symlink_status does not follow links, so a link to a folder is refused instead of
        // walked.
        const auto status = it->symlink_status(error);
        if (error) return false;
        if (fs::is_directory(status)) {
            if (!tree_is_plain(it->path())) return false;
        } else if (!fs::is_regular_file(status)) {
            return false;
        }
    }
    return true;
}

}  // namespace corvane::agents::google
