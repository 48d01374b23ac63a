#pragma once

// The readable record of one Gmail message, as the platform and the briefs
// read it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/reading/links.h"

namespace corvane::agents::watch {

inline constexpr std::size_t most_body_chars = 20'000;
inline constexpr std::size_t most_html_chars = 400'000;

// The record of the `gmail_get` message object and its links; nothing when
// the object is for another id. `cc` is the raw message's Cc header and
// `html` its HTML part, each empty when not read.
[[nodiscard]] std::optional<std::pair<nlohmann::ordered_json, std::vector<Link>>> message_of(
    const nlohmann::ordered_json& message, std::string_view id, std::string cc, std::string html);

}  // namespace corvane::agents::watch
