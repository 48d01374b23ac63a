/*
 * Yields no message for any input, so neither a record nor its links come out of it.
 */
#include "agents/mail/reading/record.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

std::optional<std::pair<Json, std::vector<Link>>> message_of(const Json&, std::string_view, std::string, std::string) {
    return std::nullopt;
}

}  // namespace corvane::agents::watch
