// An engine's sign-in terminal output through its readers: the sign-in
// address, the refused-code words, the long-lived token's capture and the
// Codex app-server's completion line. The oracles: an address taken is one
// the link check accepts, with no control byte; a token taken begins with
// the vendor's prefix and holds no white space; text without an escape
// byte loses nothing to the escape stripper.

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/signin/login/login_app/app.h"
#include "agents/signin/login/login_remote/remote.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
namespace agents = corvane::agents;

void check_token(const std::optional<agents::claude_token::Token>& token, std::string_view input) {
    if (!token) return;
    const auto text = token->view();
    if (!text.starts_with(agents::engines::vendor::claude_token_prefix)) fail("a token without the prefix", input);
    for (const unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) fail("a token holds white space or a control byte", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);

    if (const auto link = agents::login_remote::capture_link(input)) {
        if (!agents::login_remote::link_ok(*link)) fail("a captured address fails the link check", input);
        for (const unsigned char c : *link)
            if (c < 0x20 || c == 0x7f) fail("a captured address holds a control byte", input);
    }
    static_cast<void>(agents::login_remote::code_refused(input));
    if (input.find('\x1b') == std::string_view::npos && agents::login_remote::strip_ansi(input) != input)
        fail("text without escapes changed", input);

    check_token(agents::claude_token::find_token(agents::claude_token::screen_text(input), true), input);
    // The same bytes as a stream, in chunks of up to 7.
    agents::claude_token::Capture capture;
    for (std::size_t at = 0; at < input.size() && !capture.done(); at += 7)
        check_token(capture.feed(input.substr(at, 7)), input);
    if (capture.armed() && !capture.done()) check_token(capture.scan(true), input);

    static_cast<void>(agents::login_app::completion_of(input));
    return 0;
}
