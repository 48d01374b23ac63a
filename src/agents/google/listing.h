#pragma once

// The Google helper's checks of an archive before and after it is unpacked;
// the private Node.js runtime shares them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::google {

// "extension_unavailable" when a line, once a trailing carriage return and
// white space are dropped, is absolute, begins with a backslash or has a
// parent-folder component (split at "/" and "\"), and when no line is left
// at all; none otherwise.
[[nodiscard]] std::optional<std::string> check_listing(std::string_view listing);

// Blocking. True when the tree holds only regular files and folders; a
// symbolic link, device, pipe or socket anywhere, or a folder that cannot be
// listed, makes it false.
[[nodiscard]] bool tree_is_plain(const std::filesystem::path& folder);

}  // namespace corvane::agents::google
