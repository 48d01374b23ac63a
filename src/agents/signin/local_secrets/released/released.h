#pragma once

// The released values of the sessions, as the secrets state keeps them: the
// secrets each session fetched, which the scrubber hides in that session's
// output. Thread-safe; nothing here fails.

#include <string_view>

namespace corvane::agents::local_secrets::released {

// Adds the value (its JSON-escaped form first, then the raw one) for `sid`.
void add(std::string_view sid, std::string_view value);
// One more, or one fewer, hold on the session's output; the last hold of
// an ended session forgets it.
void hold(std::string_view sid);
void release(std::string_view sid);
// The session's grant ended: its values (wiped) and held streams are
// forgotten now, or when its last hold goes.
void end(std::string_view sid);
// Every session's grant ended, as `end` of each.
void end_all();

}  // namespace corvane::agents::local_secrets::released
