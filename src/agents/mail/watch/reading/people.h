#pragma once

// The people of a message: addresses, senders, capped recipient lists,
// mailing lists, whom a reply may go to, and the meeting service of a link.
// A person is the JSON object {"name", "email"}.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/reading/text.h"

namespace corvane::agents::watch {

// The address in lower case when `text` is a plausible e-mail address.
[[nodiscard]] std::optional<std::string> plausible(std::string_view text);
// The raw parts of an address header, split at commas outside quotes and
// angle brackets, group names dropped.
[[nodiscard]] std::vector<std::string> address_parts(std::string_view value);
[[nodiscard]] std::vector<std::string> addresses(std::string_view value);
[[nodiscard]] nlohmann::ordered_json sender_of(std::string_view from);
// At most 50 persons, each part's encoded words decoded.
[[nodiscard]] nlohmann::ordered_json people_of(std::string_view value);
[[nodiscard]] nlohmann::ordered_json recipients_of(const nlohmann::ordered_json& list);
// Copies `to`, `cc` (at most 20 each) and a true `list` of `source` into `row`.
void add_recipients(nlohmann::ordered_json& row, const nlohmann::ordered_json& source);
[[nodiscard]] bool mailing_list(const HeaderList& list);
[[nodiscard]] bool robot(std::string_view address);
// The address a reply goes to, or the word saying why none is written:
// "mailing_list", "bulk", "auto_submitted", "category", "no_sender",
// "no_reply" or "reply_to_many".
[[nodiscard]] std::expected<std::string, std::string_view> reply_target(const HeaderList& list,
                                                                       std::span<const std::string> labels);
[[nodiscard]] std::string reply_subject(std::string_view subject);
// "meet", "zoom", "teams" or "other".
[[nodiscard]] std::string_view app_of(std::string_view link);

}  // namespace corvane::agents::watch
