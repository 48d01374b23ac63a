#pragma once

// The tag a work's processes carry in their environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::marked {

inline constexpr std::string_view work_variable = "REDEZIDID_WORK";

// A child's whole environment, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Drops every REDEZIDID_WORK pair and appends (REDEZIDID_WORK, work).
void tag(Environment& env, std::string_view work);
// The first REDEZIDID_WORK value.
[[nodiscard]] std::optional<std::string> work_of(const Environment& env);
// The tag among a running process's "name=value" entries: the text after
// the first entry that begins with "REDEZIDID_WORK="; none when that one is
// empty.
[[nodiscard]] std::optional<std::string> tag_in(const std::vector<std::string>& environ);

}  // namespace corvane::agents::marked
