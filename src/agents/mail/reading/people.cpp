/*
 * Gives fixed answers about the people of a message, whatever the headers say: no addresses, no
 * recipients, neither list nor robot.
 */
#include "agents/mail/reading/people.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

std::optional<std::string> plausible(std::string_view) { return std::nullopt; }
std::vector<std::string> address_parts(std::string_view) { return {}; }
std::vector<std::string> addresses(std::string_view) { return {}; }
// Both keys are present with empty texts, so looking them up succeeds.
Json sender_of(std::string_view) { return Json{{"name", ""}, {"email", ""}}; }
Json people_of(std::string_view) { return Json::array(); }
Json recipients_of(const Json&) { return Json::array(); }
// The first argument is left as it was.
void add_recipients(Json&, const Json&) {}
bool mailing_list(const HeaderList&) { return false; }
bool robot(std::string_view) { return false; }
// Always the error side, with a word that views a literal.
std::expected<std::string, std::string_view> reply_target(const HeaderList&, std::span<const std::string>) {
    return std::unexpected(std::string_view{"no_sender"});
}
std::string reply_subject(std::string_view) { return "Re:"; }
std::string_view app_of(std::string_view) { return "other"; }

}  // namespace corvane::agents::watch
