#include "agents/broker/registry/grant_url.h"

#include <gtest/gtest.h>

namespace corvane::agents::broker {
namespace {

TEST(McpUrl, OnlyAddressesThePlatformMayName) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://corvane.example/api/mcp?x=1", true},
        {"http://localhost:8123/mcp", true},
        {"http://127.0.0.1/mcp", true},
        {"http://[::1]:9/mcp", true},
        {"http://mcp.example/mcp", false},
        {"http://127.0.0.2/mcp", false},
        {"http://localhost.example/mcp", false},
        {"https://user@corvane.example/mcp", false},
        {"https://user:pw@corvane.example/mcp", false},
        {"https://corvane.example/mcp#frag", false},
        {"https:///mcp", false},
        {"ftp://corvane.example/mcp", false},
        {"/relative/mcp", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mcp_url_allowed(c.url), c.allowed);
    }
}

}  // namespace
}  // namespace corvane::agents::broker
