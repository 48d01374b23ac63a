#pragma once

// Small file helpers of the engine catalogue.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::engines {

// The whole file as text; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace corvane::agents::engines
