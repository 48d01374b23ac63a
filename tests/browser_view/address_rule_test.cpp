/*
 * Drives typed_rule, check_typed and HostFacts through tables of addresses and compares each
 * answer with the exact address or refusal text. HostFacts::make reduces the API base and document
 * address to a list of origins; the rules take that list and refuse addresses that lead back to
 * the program. typed_rule starts from raw text, while check_typed is handed a URL that is already
 * parsed, so some spellings are tried on both routes. Nothing is shared between the tests but the
 * refusal texts, so they can run in any order.
 */
#include "browser_view/address_rule.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::browser_view {
namespace {

// The refusals are compared in full, so a change of wording in the rule has to be made here as
// well.
constexpr std::string_view own_page = "Corvane's own pages don't open in the browser view";
constexpr std::string_view wrong_scheme = "only http and https addresses open in the browser view";
constexpr std::string_view not_address = "that is not a web address";
constexpr std::string_view too_long = "that address is too long";

TEST(HostFacts, KeepsTheDistinctTupleOriginsOfApiBaseAndDocument) {
    struct Case {
        std::string_view api_base;
        std::optional<std::string_view> document;
        // Compared as a vector, so order counts: the origin of the API base stands before that of
        // the document.
        std::vector<std::string> origins;
    };
    const Case cases[] = {
        {"https://API.example.com:8443/base", std::nullopt, {"https://api.example.com:8443"}},
        {"https://api.example.com:443/", "https://api.example.com/app/index.html", {"https://api.example.com"}},
        {"https://api.example.com", "http://127.0.0.1:5173/", {"https://api.example.com", "http://127.0.0.1:5173"}},
        {"not a url", std::nullopt, {}},
        {"not a url", "file:///srv/app/index.html", {}},
        // Hosts in the form a browser goes to, without the final dot; a name
        // that would only end in a number without its dots stays a name.
        {"http://2130706433:8080", "https://API.example.net./", {"http://127.0.0.1:8080", "https://api.example.net"}},
        {"http://0x7f..:8080", std::nullopt, {"http://0x7f..:8080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_base);
        EXPECT_EQ(HostFacts::make(c.api_base, c.document).origins(), c.origins);
    }
}

TEST(TypedRule, AnswersTheNormalisedAddressOrTheRefusal) {
    const HostFacts own = HostFacts::make("https://api.corvane.example:8443", std::nullopt);
    struct Case {
        std::string text;
        std::string_view expected;  // the address, or the refusal
        bool ok;
    };
    // The prefix has 20 characters, so this address is exactly 2,048 long, the longest accepted;
    // the row that appends one "b" is refused.
    const std::string long_path = "https://example.org/" + std::string(2048 - 20, 'a');
    // 2,048 characters, some of them two bytes long: the typed length passes,
    // but their percent-encoded form makes the address too long.
    const std::string wide = "https://example.org/" + std::string(2048 - 20 - 4, 'a') + "éééé";
    // Rows with scheme, host and letter case changed expect the normalised form, not the typed
    // one: the scheme and host become lower case, a default port goes, an empty path becomes "/",
    // and surrounding white space is trimmed, including U+3000 and U+00A0.
    const Case cases[] = {
        {"  https://Example.ORG/path?q=1 \n", "https://example.org/path?q=1", true},
        {"HTTP://example.org:80", "http://example.org/", true},
        {"\u3000https://example.org/\u00a0", "https://example.org/", true},
        {"example.org", not_address, false},
        {"", not_address, false},
        {"mailto:someone@example.org", wrong_scheme, false},
        {"javascript:alert(1)", wrong_scheme, false},
        {"file:///etc/passwd", wrong_scheme, false},
        {"https://WWW.Corvane.APP./pricing", own_page, false},
        {"https://corvane.app/", own_page, false},
        {"https://docs.corvane.com/", own_page, false},
        {"https://notcorvane.app/", "https://notcorvane.app/", true},
        // A browser finds the host after any slashes, or none.
        {"http:corvane.app/x", own_page, false},
        {"https:\\\\docs.corvane.com", own_page, false},
        {"https:///example.org/a", "https://example.org/a", true},
        {"https://", not_address, false},
        {"http://localhost:1420/", own_page, false},
        {"https://api.corvane.example:8443/x", own_page, false},
        {"https://api.corvane.example/x", "https://api.corvane.example/x", true},
        {long_path, long_path, true},
        {long_path + "b", too_long, false},
        {wide, too_long, false},
        {"https://example.org/caf\u00e9", "https://example.org/caf%C3%A9", true},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters, as the length rows would otherwise put some 2,000 characters into
        // each failure message.
        SCOPED_TRACE(c.text.substr(0, 80));
        auto answer = typed_rule(c.text, own);
        // This has to be an ASSERT: the lines below read error() or the value according to c.ok,
        // and each may be read only when the answer holds it. A mismatch therefore ends the test,
        // and later rows do not run.
        ASSERT_EQ(answer.has_value(), c.ok) << (answer ? std::string{answer->buffer()} : answer.error());
        if (!c.ok) {
            EXPECT_EQ(answer.error(), c.expected);
        } else if (!c.expected.empty()) {
            EXPECT_EQ(answer->buffer(), c.expected);
        }
    }
}

TEST(TypedRule, JudgesTheHostABrowserWouldConnectTo) {
    const HostFacts own = HostFacts::make("http://127.0.0.1:8080", "https://api.example.net/app");
    struct Case {
        std::string text;
        std::string_view expected;  // the address, or the refusal
        bool ok;
    };
    // The number forms all come down to one IPv4 address: 2130706433 is 127 * 2^24 + 1, 0177 is
    // octal for 127, and 127.1 fills the middle with zeros. Only port 8080 matches the program's
    // origin, so 0x7f000001 with port 8081 is accepted and comes back as 127.0.0.1.
    const Case cases[] = {
        // The host follows the last '@'.
        {"https://x@corvane.app@evil.com/", "https://x%40corvane.app@evil.com/", true},
        {"https://a@b@corvane.app/", own_page, false},
        {"https://a@b@corvane.app:443/", own_page, false},
        // Ideographic and full-width dots, full-width letters, ignored characters.
        {"https://corvane\u3002app/", own_page, false},
        {"https://corvane\uff0ecom/", own_page, false},
        {"https://api\u3002corvane\u3002app/", own_page, false},
        {"https://\uff43\uff4f\uff52\uff56\uff41\uff4e\uff45.app/", own_page, false},
        {"https://corv\u00adane.app/", own_page, false},
        {"https://corv\u200bane.app/", own_page, false},
        {"https://corvane%2Eapp/", own_page, false},
        {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/", true},
        // IPv4 number forms and a trailing dot name the program's own origins.
        {"http://2130706433:8080/", own_page, false},
        {"http://127.1:8080/", own_page, false},
        {"http://0x7f.0.0.1:8080/", own_page, false},
        {"http://0177.0.0.1:8080/", own_page, false},
        {"http://127.0.0.1.:8080/", own_page, false},
        {"https://api.example.net./", own_page, false},
        {"https://API.example.net.:443/x", own_page, false},
        {"http://127.0.0.2:8080/", "http://127.0.0.2:8080/", true},
        {"http://0x7f000001:8081/", "http://127.0.0.1:8081/", true},
        // Hosts a browser refuses.
        {"http://256.0.0.1/", not_address, false},
        {"http://1.2.3.4.5/", not_address, false},
        {"http://09.1/", not_address, false},
        {"https://corvane\uff0fapp/", not_address, false},
        {"https://a\u202eb.example/", not_address, false},
        {"https://a%00b.example/", not_address, false},
        {"https://a%25b.example/", not_address, false},
        {"https://example.org:99999/", not_address, false},
        {"https://user@/", not_address, false},
        {"https://[::1/", not_address, false},
        // A name that starts with an IPv4 address is no IPv4 host: the URI
        // parser would judge 127.0.0.1 where a browser goes to the name.
        {"http://127.0.0.1.corvane.app/", not_address, false},
        {"https:127.0.0.1mple.net./", not_address, false},
        {"http://a@1.2.3.4x:8080/", not_address, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto answer = typed_rule(c.text, own);
        // The streamed text is built only on failure and shows what the rule really answered, an
        // address or a refusal.
        ASSERT_EQ(answer.has_value(), c.ok) << (answer ? std::string{answer->buffer()} : answer.error());
        if (!c.ok) {
            EXPECT_EQ(answer.error(), c.expected);
        } else {
            EXPECT_EQ(answer->buffer(), c.expected);
        }
    }
}

TEST(TypedRule, ChecksAnAddressGivenByItsEncodedHost) {
    // An IPv6 origin, so that the second address below, [0:0::1], has to be matched by value: it
    // is another spelling of ::1.
    const HostFacts own = HostFacts::make("http://[::1]:8080", std::nullopt);
    // %E3%80%82 is the UTF-8 form of the ideographic full stop U+3002, which counts as a dot in a
    // host name. The first address therefore names corvane.app, though its encoded host contains
    // no dot.
    for (const std::string_view text : {"https://corvane%E3%80%82app/", "http://[0:0::1]:8080/", "http://localhost./"}) {
        SCOPED_TRACE(text);
        const auto checked = check_typed(boost::urls::url{text}, own);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), own_page);
    }
    // The refusal is not_address and not own_page, although the name ends in corvane.app: a host
    // that begins like an IPv4 address is turned away as unreadable before its domain counts.
    const auto misread = check_typed(boost::urls::url{"http://127.0.0.1.corvane.app/"}, own);
    ASSERT_FALSE(misread);
    EXPECT_EQ(misread.error(), not_address);
    // %C3 opens a two-byte UTF-8 sequence that never ends, so the host cannot be turned into a
    // name.
    const auto unmappable = check_typed(boost::urls::url{"https://a%C3.example/"}, own);
    ASSERT_FALSE(unmappable);
    EXPECT_EQ(unmappable.error(), not_address);
}

TEST(TypedRule, WithoutOwnOriginsOnlyTheDomainAndLocalHostChecksRemain) {
    // "::" is no URL, which leaves the list of origins empty. The first address below is the one
    // refused in the table test above, where it was an own origin; here it passes, while the
    // product domain and localhost are still refused.
    const HostFacts none = HostFacts::make("::", std::nullopt);
    EXPECT_TRUE(typed_rule("https://api.corvane.example:8443/", none));
    EXPECT_EQ(typed_rule("https://corvane.app", none).error(), own_page);
    EXPECT_EQ(typed_rule("http://LOCALHOST./", none).error(), own_page);
}

}  // namespace
}  // namespace corvane::browser_view
