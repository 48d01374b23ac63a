/*
 * Pins down how a launch argument is read as a link and where a notification launch leads.
 * callback gives nullopt for text that is not a URL, and otherwise a kind, with the decoded code
 * when the link is a valid sign-in link. These are plain calls with no runtime or clock, so new
 * cases can be added as table rows.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deep_links/deep_links.h"
#include "notify/notify.h"

namespace corvane::deep_links {
namespace {

// Parentheses matter: with braces the two arguments would be read as a list of characters.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// `n` bytes of `c`, each written as %XX: three query bytes per code byte.
std::string percent_encoded(char c, std::size_t n) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    // Through unsigned char, so that a byte of 0x80 or above does not shift as a negative number.
    // 'A' is 0x41 and gives %41.
    const auto byte = static_cast<unsigned char>(c);
    const std::string one{'%', hex[byte >> 4], hex[byte & 0xf]};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
}

TEST(DeepLinkGrammar, ClassifiesLinksLikeTheBrowserHandsThem) {
    struct Case {
        std::string url;
        std::optional<Link> link;
    };
    // Links with the app's scheme but another host are other, while a sign-in link with anything
    // wrong in it is malformed. Another scheme makes a link foreign.
    const Link malformed{.kind = LinkKind::malformed};
    const Link other{.kind = LinkKind::other};
    const Link foreign{.kind = LinkKind::foreign};
    const auto code = [](std::string value) { return Link{.kind = LinkKind::code, .code = std::move(value)}; };
    // The scheme is matched without regard to case, the host is not. An encoded plus, %2B, is
    // accepted while a bare + is refused, and encoded control or invisible characters are refused
    // after decoding. The length rows rely on longest_query being 5 bytes for "code=" plus three
    // times longest_code: a fully encoded longest code just fits, and the trailing & that is
    // harmless after a short code puts it one byte over.
    const Case cases[] = {
        {"corvane://auth?code=abc123", code("abc123")},
        {"corvane://auth/?code=abc123", code("abc123")},
        {"CORVANE://auth?code=abc123", code("abc123")},
        {"corvane://auth?code=a%2Bb%C3%A9", code("a+b\xc3\xa9")},
        {"corvane://auth?code=x&", code("x")},
        {"corvane://AUTH?code=abc", other},
        {"corvane://elsewhere?code=abc", other},
        {"corvane:auth?code=abc", other},
        {"https://auth?code=abc", foreign},
        {"mailto:someone@example.com", foreign},
        {"corvane://auth?code=", malformed},
        {"corvane://auth?code=a%20b", malformed},
        {"corvane://auth?code=a+b", malformed},
        {"corvane://auth?code=a%0Ab", malformed},
        {"corvane://auth?code=a%7Fb", malformed},
        {"corvane://auth?code=a%00b", malformed},
        {"corvane://auth?code=%C2%85", malformed},
        {"corvane://auth?code=a%C2%9Bb", malformed},
        {"corvane://auth?code=a%E2%80%AEb", malformed},
        {"corvane://auth?code=a%E2%80%A8b", malformed},
        {"corvane://auth?code=a%E2%80%8Bb", malformed},
        {"corvane://auth?code=%EF%BB%BFa", malformed},
        {"corvane://auth?code=a&code=b", malformed},
        {"corvane://auth?code=a&state=b", malformed},
        {"corvane://auth?token=a", malformed},
        {"corvane://auth", malformed},
        {"corvane://auth?", malformed},
        {"corvane://auth?code=a#frag", malformed},
        {"corvane://auth:8080?code=a", malformed},
        {"corvane://me@auth?code=a", malformed},
        {"corvane://:pw@auth?code=a", malformed},
        {"corvane://@auth?code=a", malformed},
        {"corvane://auth:?code=a", malformed},
        {"corvane://auth/path?code=a", malformed},
        {"corvane://auth?code=" + repeat('c', longest_code), code(repeat('c', longest_code))},
        {"corvane://auth?code=" + repeat('c', longest_code + 1), malformed},
        // 12,294 bytes of query: refused before any decoding, even around a
        // code that would pass; one byte less is taken.
        {"corvane://auth?code=" + repeat('c', longest_query + 1 - 5), malformed},
        {"corvane://auth?code=" + percent_encoded('A', longest_code), code(repeat('A', longest_code))},
        {"corvane://auth?code=" + percent_encoded('A', longest_code) + "&", malformed},
        {"not a url", std::nullopt},
        {"--headless", std::nullopt},
    };
    for (const auto& c : cases) {
        // Some URLs run to thousands of bytes, so the trace shows the first 60.
        SCOPED_TRACE(c.url.substr(0, 60));
        // Comparing optionals keeps an argument that is no URL, such as a flag, apart from a
        // foreign link.
        EXPECT_EQ(callback(c.url), c.link);
    }
}

TEST(DeepLinkGrammar, NoLaunchIsANotificationLaunch) {
    const std::vector<std::string> with_link{"my-corvane", "corvane://auth?code=abc"};
    EXPECT_FALSE(is_toast_launch(with_link));
    // An empty argument list has to be accepted too, not just one with a link.
    EXPECT_FALSE(is_toast_launch({}));
}

TEST(ToastTarget, KeepsTheTargetOnlyWhileSignedIn) {
    const notify::Launch routed{.id = "1", .route = "/inbox/4", .for_assistant = false};
    const notify::Launch assistant{.id = "2", .route = std::nullopt, .for_assistant = true};
    EXPECT_EQ(toast_target(routed, true), (ToastTarget{.route = "/inbox/4", .assistant = false}));
    EXPECT_EQ(toast_target(assistant, true), (ToastTarget{.route = std::nullopt, .assistant = true}));
    // Signed out, the route is dropped entirely and the result equals the one for no notification
    // at all.
    EXPECT_EQ(toast_target(routed, false), ToastTarget{});
    EXPECT_EQ(toast_target(assistant, false), ToastTarget{});
    EXPECT_EQ(toast_target(std::nullopt, true), ToastTarget{});
}

}  // namespace
}  // namespace corvane::deep_links
