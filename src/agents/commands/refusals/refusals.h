#pragma once

// The refusals of a command on a session that the person may not reach,
// on their own so that the posts below the page commands answer alike.

#include <string_view>

namespace corvane::agents::commands {

inline constexpr std::string_view unknown_session = "unknown session";
inline constexpr std::string_view other_sign_in = "this session belongs to a different sign-in";

}  // namespace corvane::agents::commands
