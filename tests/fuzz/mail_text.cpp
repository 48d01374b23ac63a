// Header values, HTML bodies and document replies into the readers of
// encoded words, entities, HTML, people and links. The oracle: no reader
// crashes; what they give is valid UTF-8 within its caps; lines of HTML text
// are folded and never more than one apart; links have valid ids.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/words.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

namespace watch = corvane::agents::watch;
namespace text = corvane::text;
using corvane::fuzz::fail;

// Lets a NUL byte pass as text, both when the input is repaired and when a result is checked, so a
// NUL carried over from the input is no failure.
const text::Utf8 with_nul{.nul = text::Nul::text};

// Reports the reader's own output rather than the fuzz input, so the message shows the bytes that
// broke the rule.
void utf8(std::string_view what, std::string_view value) {
    if (!text::valid_utf8(value, with_nul)) fail(what, value);
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é" is C3 A9 and counts as 1. This
// equals the number of characters only in valid UTF-8, so callers run utf8() on the value first.
std::size_t chars(std::string_view value) {
    std::size_t n = 0;
    for (const char c : value) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool is_id(std::string_view id) {
    if (id.size() < 10 || id.size() > 128) return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Repaired before any reader sees it, so bad bytes in a result come from a reader cutting or
    // decoding wrongly, not from the input. Failures that print the input therefore show the
    // repaired text, not the raw bytes.
    const auto input = text::lossy_utf8(corvane::fuzz::text_of(data, size), with_nul);

    utf8("decoded words", watch::decode_words(input));
    const auto entities = watch::decode_entities(input);
    utf8("decoded entities", entities);
    // An entity starts with '&', so a text without one has nothing to decode and must come back
    // byte for byte.
    if (input.find('&') == std::string::npos && entities != input) fail("entities changed a text without &", input);

    const auto plain = watch::html_text(input);
    utf8("html text", plain);
    // One blank line may stand between lines: "a\n\nb" passes, "a\n\n\nb" fails. An empty result
    // passes too.
    if (plain.starts_with('\n') || plain.ends_with('\n') || plain.find("\n\n\n") != std::string::npos ||
        plain.find("  ") != std::string::npos || plain.find(" \n") != std::string::npos ||
        plain.find("\n ") != std::string::npos || plain.starts_with(' ') || plain.ends_with(' '))
        fail("html text is not folded lines", plain);

    const auto line = watch::plain_line(input);
    utf8("plain line", line);
    if (chars(line) > watch::most_line_chars || line.find('\n') != std::string::npos) fail("a plain line", line);

    const auto people = watch::people_of(input);
    if (people.size() > 50) fail("more than 50 people", input);
    for (const auto& person : people) {
        // get_ref throws when the member is not a string, so a wrong type ends the run as well.
        if (person["email"].get_ref<const std::string&>().empty()) fail("a person without an address", input);
        utf8("a name", person["name"].get_ref<const std::string&>());
    }
    // An accepted address must be a fixed point: plausible() may neither refuse it nor trim or
    // rewrite it.
    for (const auto& address : watch::addresses(input))
        if (watch::plausible(address) != address) fail("an address is not plausible as it is", address);
    // No rule is checked on this result; the call only has to return.
    static_cast<void>(watch::reply_target(watch::headers(input), {}));
    const auto subject = watch::reply_subject(input);
    utf8("a reply subject", subject);
    if (chars(subject) > 204) fail("a reply subject past its cap", subject);
    static_cast<void>(watch::app_of(input));

    const auto links = watch::find_links(input, input);
    if (links.size() > watch::most_links) fail("more than 5 links", input);
    for (const auto& link : links) {
        if (!is_id(link.id)) fail("a link id", link.id);
        utf8("a link title", link.title);
        if (chars(link.title) > watch::most_line_chars) fail("a link title past its cap", link.title);
    }
    const auto anchors = watch::anchors(input);
    if (anchors.size() > watch::most_anchors) fail("more than 500 anchors", input);
    for (const auto& [address, title] : anchors) {
        utf8("an anchor address", address);
        utf8("an anchor title", title);
    }
    // Ties two readers together: a link that meeting_link_in picks must be one that app_of can
    // name. The 600 counts bytes, unlike the caps taken with chars().
    if (const auto meeting = watch::meeting_link_in(input); meeting && (meeting->size() > 600 || watch::app_of(*meeting) == "other"))
        fail("a meeting link of no service", *meeting);
    const auto doc = watch::doc_text(input);
    utf8("a document title", doc.title);
    utf8("a document text", doc.text);
    static_cast<void>(watch::doc_word(input));
    return 0;
}
