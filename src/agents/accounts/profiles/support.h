#pragma once

// Helpers shared by the registry's source files.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/accounts/profiles/profiles.h"

namespace corvane::agents::profiles {

[[nodiscard]] std::string new_account_id();
// Whole seconds since the epoch; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t now_seconds();
[[nodiscard]] bool is_engine(std::string_view engine);
[[nodiscard]] Profile* find_mut(Profiles& registry, std::string_view engine, std::string_view id);
// The first `count` Unicode scalar values of UTF-8 text.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);
[[nodiscard]] bool has_space_or_control(std::string_view text);
[[nodiscard]] bool has_control(std::string_view text);

}  // namespace corvane::agents::profiles
