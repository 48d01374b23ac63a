/*
 * Passes text through unchanged and finds no structure in it: no header block, no headers, no
 * HTML, no date.
 */
#include "agents/mail/reading/text.h"

namespace corvane::agents::watch {

std::optional<std::string> header_block(std::string_view) { return std::nullopt; }
HeaderList headers(std::string_view) { return {}; }
std::optional<std::string> header(const HeaderList&, std::string_view) { return std::nullopt; }
bool looks_html(std::string_view) { return false; }
std::string plain_line(std::string_view text) { return std::string{text}; }
std::string plain_text(std::string_view text) { return std::string{text}; }
void break_line(std::string&, Break) {}
// The whole text is returned whatever the limit, with false beside it.
Clipped clip(std::string_view text, std::size_t) { return {std::string{text}, false}; }
// No window for any range, so a loop over the result does nothing.
std::vector<Window> pieces(std::int64_t, std::int64_t, std::int64_t) { return {}; }
std::optional<std::string> received_of(std::string_view) { return std::nullopt; }

}  // namespace corvane::agents::watch
