#pragma once

// The Google accounts of the setup report.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::google {

// The rows of `report_rows` for this sign-in in the data folder `data_dir`,
// after the accounts that lost their sign-in are marked.
[[nodiscard]] nlohmann::ordered_json report(const std::filesystem::path& data_dir, std::string_view origin,
                                            std::uint64_t owner);

}  // namespace corvane::agents::google
