#pragma once

// Small text and file helpers of the engine catalogue.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::engines {

// Without leading and trailing white space (ASCII).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The whole file as text; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace corvane::agents::engines
