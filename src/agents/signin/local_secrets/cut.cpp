#include "agents/signin/local_secrets/cut.h"

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/matcher.h"
#include "agents/signin/local_secrets/released/stores.h"
#include "text/utf8.h"

namespace corvane::agents::local_secrets {

std::string scrub_then_cut(std::string_view text, std::size_t count) { return text::first_chars(scrub(text), count); }

std::string scrub_then_cut(std::string_view sid, std::string_view text, std::size_t count) {
    return text::first_chars(scrub(sid, text), count);
}

std::string scrub_cut_off(std::string_view start) {
    const auto snapshot = released::snapshot();
    // What comes before the hidden end is scrubbed as any text: no value
    // that overlaps the end begins in it, the end's marker stands for those.
    const auto from = hidden_end(snapshot->every, start);
    if (from == start.size()) return scrub(start);
    return scrub(start.substr(0, from)) + std::string{hidden_text};
}

}  // namespace corvane::agents::local_secrets
