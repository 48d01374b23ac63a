// Gmail raw texts: the header block, the header list, the HTML part and the
// received time. Each input is read as given and as the raw form of itself.
// The oracle: no reader crashes; the block of an encoded message is its bytes
// before the first blank line, when that lies within 64 KiB; texts are valid
// UTF-8; header names are lower case; a received time is RFC 3339 in UTC.

#include <algorithm>
#include <cstdint>
#include <string>

#include "agents/mail/watch/reading/text.h"
#include "oracle.h"
#include "support/gmail_raw.h"
#include "text/utf8.h"

namespace {

namespace watch = corvane::agents::watch;
namespace text = corvane::text;
using corvane::fuzz::fail;

const text::Utf8 with_nul{.nul = text::Nul::text};

void check(std::string_view raw) {
    if (const auto block = watch::header_block(raw)) {
        if (!text::valid_utf8(*block, with_nul)) fail("a header block is not UTF-8", *block);
        for (const auto& [name, value] : watch::headers(*block)) {
            for (const char c : name)
                if (c >= 'A' && c <= 'Z') fail("a header name is not lower case", name);
            if (!text::valid_utf8(value, with_nul)) fail("a header value is not UTF-8", value);
        }
    }
    if (const auto html = watch::html_part(raw); html && !text::valid_utf8(*html, with_nul))
        fail("an HTML part is not UTF-8", *html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    check(input);
    const auto raw = corvane::support::gmail_raw(input);
    check(raw);

    const auto crlf = input.find("\r\n\r\n");
    const auto lf = input.find("\n\n");
    const auto end = std::min(crlf, lf);
    const auto block = watch::header_block(raw);
    if (end != std::string_view::npos && end + (end == crlf ? 4 : 2) <= watch::most_header_bytes) {
        const auto expected = text::lossy_utf8(input.substr(0, end), {.nul = text::Nul::text, .replace = text::Replace::each_sequence});
        if (!input.empty() && block != expected) fail("the header block is not the bytes before the blank line", input);
    } else if (end == std::string_view::npos && block) {
        fail("a header block without a blank line", input);
    }

    const auto line = text::lossy_utf8(input.substr(0, 200));
    if (const auto received = watch::received_of(line)) {
        if (received->size() != 25 || !received->ends_with("+00:00") || (*received)[10] != 'T')
            fail("a received time is not RFC 3339 in UTC", *received);
    }
    return 0;
}
