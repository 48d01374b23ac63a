#include "agents/signin/local_secrets/cut.h"

#include "agents/signin/local_secrets/local_secrets.h"
#include "text/utf8.h"

// The start of a text whose rest was cut off is read where its strings are
// read (local_secrets.cpp): `scrub_cut_off`.

namespace corvane::agents::local_secrets {

std::string scrub_then_cut(std::string_view text, std::size_t count) { return text::first_chars(scrub(text), count); }

std::string scrub_then_cut(std::string_view sid, std::string_view text, std::size_t count) {
    return text::first_chars(scrub(sid, text), count);
}

}  // namespace corvane::agents::local_secrets
