/*
 * Checks how a URL is cut down to the scheme, host and port that decide whether two pages share an
 * origin. URLs without such a tuple, and malformed ones, give an opaque origin that serialises as
 * "null".
 */
#include "web/origin.h"

#include <gtest/gtest.h>

namespace corvane::web {
namespace {

TEST(Origin, NormalisesLikeBrowsers) {
    struct Case {
        std::string_view url, origin;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM:443/a?q", "https://example.com"},
        {"https://example.com:8443/x", "https://example.com:8443"},
        {"http://example.com:80/", "http://example.com"},
        {"http://example.com:8080/", "http://example.com:8080"},
        {"http://example.com:/", "http://example.com"},
        {"http://user:pw@example.com/", "http://example.com"},
        {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://example.com./", "https://example.com."},
        {"wss://Realtime.Example.com/ws/realtime/", "wss://realtime.example.com"},
        {"blob:https://example.com/550e8400", "https://example.com"},
        {"data:text/plain,hi", "null"},
        {"file:///home/a/index.html", "null"},
        {"about:blank", "null"},
        {"corvane-asset://localhost/redezidid/index.html", "null"},
        {"/relative/path", "null"},
        {"http://example.com:99999/", "null"},
        {"http://exa mple.com/", "null"},
        // Not the IPv4 host 127.0.0.1 with the path ".example.com/".
        {"http://127.0.0.1.example.com/", "null"},
        {"http://1.2.3.4x:8080/", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(origin_of(c.url).serialize(), c.origin);
    }
}

TEST(Origin, SameOriginComparesTuplesAndNeverOpaque) {
    EXPECT_EQ(origin_of("https://a.example/x"), origin_of("HTTPS://A.EXAMPLE:443/y"));
    EXPECT_NE(origin_of("https://a.example/"), origin_of("http://a.example/"));
    EXPECT_NE(origin_of("https://a.example/"), origin_of("https://a.example:444/"));
    EXPECT_NE(origin_of("https://a.example/"), origin_of("https://a.example./"));
    // An opaque origin differs even from one made of the same text, so two data URLs never count
    // as the same origin.
    EXPECT_NE(origin_of("data:,x"), origin_of("data:,x"));
}

// The narrower form yields nothing for a wss URL, although origin_of gives that one a real tuple.
TEST(Origin, HttpOriginOnlyForHttpAndHttps) {
    EXPECT_EQ(http_origin("http://localhost:3000/api")->serialize(), "http://localhost:3000");
    EXPECT_FALSE(http_origin("wss://example.com/"));
    EXPECT_FALSE(http_origin("file:///tmp/x"));
    EXPECT_FALSE(http_origin("not a url"));
}

}  // namespace
}  // namespace corvane::web
