#pragma once

// The Google helper's checks of an archive before and after it is unpacked;
// the private Node.js runtime shares them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

struct TarRun {
    int status = -1;  // the exit code; -1 when it ended by a signal
    std::string output{};
};

// Blocking. Runs `program` (looked up on this program's PATH unless it holds
// a "/") with `args` in its own process group, with this program's own
// environment, no input and no error output; its standard output is
// collected when asked, else discarded. The error is why it did not start.
[[nodiscard]] std::expected<TarRun, std::error_code> run_tar(std::string_view program,
                                                             const std::vector<std::string>& args, bool collect);

}  // namespace corvane::agents::google
