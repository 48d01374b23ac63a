/*
 * Returns each text as an owned copy with nothing decoded, so the result may outlive the viewed
 * input; encoded_word gives no value for any input.
 */
#include "agents/mail/reading/words.h"

namespace corvane::agents::watch {

std::string decode_words(std::string_view value) { return std::string{value}; }
std::optional<std::string> encoded_word(std::string_view, std::string_view, std::string_view) { return std::nullopt; }
std::string decode_entities(std::string_view text) { return std::string{text}; }
std::string html_text(std::string_view html) { return std::string{html}; }

}  // namespace corvane::agents::watch
