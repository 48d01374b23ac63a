/*
 * Finds no HTML part in any input: the result is always empty.
 */
#include "agents/mail/reading/text.h"

namespace corvane::agents::watch {

std::optional<std::string> html_part(std::string_view) { return std::nullopt; }

}  // namespace corvane::agents::watch
