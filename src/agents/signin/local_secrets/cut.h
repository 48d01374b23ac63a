#pragma once

// Text cut to a limit before the program shows, keeps or sends it. A cut
// taken first and scrubbed after can keep the start of a value the whole
// text would have hidden, so every cut of text that may hold a value goes
// through here: the cut is taken from the scrubbed text, or, where the rest
// was never read, the cut end is taken as a turn's end.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::agents::local_secrets {

// The first `count` characters (text::first_chars) of `text` scrubbed:
// text of no session, and text of session `sid`. The cut may fall inside a
// marker; it never shows a byte the whole text hides.
[[nodiscard]] std::string scrub_then_cut(std::string_view text, std::size_t count);
[[nodiscard]] std::string scrub_then_cut(std::string_view sid, std::string_view text, std::size_t count);

// The start of a text whose rest was cut off where it came from (a long
// line read in pieces), scrubbed as text of no session: its end is taken
// as a turn's end, so a tail that may begin a value is the marker, in any
// reading of the bytes kept (as they are, or what a string that runs on to
// the cut decodes to, at every level its escapes make).
[[nodiscard]] std::string scrub_cut_off(std::string_view start);

}  // namespace corvane::agents::local_secrets
