#pragma once

// Writes a value as compact JSON text: byte for byte what the library's
// `dump(-1, ' ', false, error_handler_t::replace)` writes, with runs of
// plain text copied at once rather than decoded byte by byte, for answers
// that carry long texts.

#include <string>

#include "json/reader.h"

namespace corvane::json {

// Appends the text of `value` to `out`.
void write(const Value& value, std::string& out);

}  // namespace corvane::json
