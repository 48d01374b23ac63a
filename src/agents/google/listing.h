#pragma once

// The Google helper's check of an archive listing before anything of the
// archive is unpacked; the private Node.js runtime shares it.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::google {

// "extension_unavailable" when a line that is not blank once trailing white
// space is removed is absolute, begins with a slash or a backslash, or has a
// parent-folder component; none otherwise.
[[nodiscard]] std::optional<std::string> check_listing(std::string_view listing);

}  // namespace corvane::agents::google
