#pragma once

// The known values as the secrets state keeps them: the secrets each
// session fetched and the long-lived tokens hidden for the whole run.
// Every change makes a new snapshot (stores.h) with the next generation.
// Thread-safe; nothing here fails.

#include <cstdint>
#include <string_view>

namespace corvane::agents::local_secrets::released {

// Adds the value (its JSON-escaped form first, then the raw one) for `sid`.
void add(std::string_view sid, std::string_view value);
// Adds a value hidden in every session's output for the rest of the run;
// an empty value or one already known is ignored.
void hide(std::string_view value);
// One more, or one fewer, hold on the session's output; the last hold
// forgets the values of the grants that ended meanwhile.
void hold(std::string_view sid);
void release(std::string_view sid);
// The session's grant ended: the values it released (wiped) are forgotten
// now, or when the session's last hold goes. A grant given after it keeps
// its own values.
void end(std::string_view sid);
// Every session's grant ended, as `end` of each.
void end_all();
// Changes whenever a value is added or forgotten.
[[nodiscard]] std::uint64_t generation();

}  // namespace corvane::agents::local_secrets::released
