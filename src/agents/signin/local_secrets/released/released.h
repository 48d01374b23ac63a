#pragma once

// The released values of the sessions, as the secrets state keeps them: the
// secrets each session fetched, which the scrubber hides in that session's
// output. Thread-safe; nothing here fails.

#include <string_view>

namespace corvane::agents::local_secrets::released {

// Adds the value (its JSON-escaped form first, then the raw one) for `sid`.
void add(std::string_view sid, std::string_view value);
// Forgets a session's values (wiped) and its held streams.
void end(std::string_view sid);
// Forgets every session's values and every held stream.
void end_all();

}  // namespace corvane::agents::local_secrets::released
