// The broker's wire texts: hello, event streams, error lines, tools-list
// proofs, socket paths and the entries engines are given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/broker/entries.h"
#include "agents/broker/relay.h"
#include "agents/broker/socket.h"
#include "agents/broker/take_over.h"
#include "support/scoped_env.h"

namespace corvane::agents::broker {
namespace {

using ::testing::ElementsAre;

TEST(BrokerHello, OnlyTheUnsignedOneWithAHandle) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"v":1,"handle":"x"})", "x"},
        {"  {\"handle\":\"x\", \"v\":1, \"extra\":[1]}\r\n", "x"},
        {R"({"v":1.0,"handle":"x"})", std::nullopt},
        {R"({"v":"1","handle":"x"})", std::nullopt},
        {R"({"v":-1,"handle":"x"})", std::nullopt},
        {R"({"v":1,"handle":""})", std::nullopt},
        {R"({"v":1,"handle":7})", std::nullopt},
        {R"({"v":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [line, handle] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parse_hello(line), handle);
    }
    EXPECT_EQ(hello_line("ab\"c"), "{\"v\":1,\"handle\":\"ab\\\"c\"}\n");
    EXPECT_TRUE(ack_ok(" {\"ok\":true,\"v\":1}\n"));
    EXPECT_FALSE(ack_ok(R"({"v":1,"ok":"true"})"));
    EXPECT_FALSE(ack_ok(hello_refused));
    EXPECT_TRUE(ack_ok(hello_accepted));
}

TEST(BrokerSocketPath, MovesToAShortFolderPast103Bytes) {
    support::ScopedEnv tmp{"TMPDIR", "/tmp/t"};
    const std::string base = "/" + std::string(103 - std::string_view{"//broker.sock"}.size(), 'd');
    EXPECT_EQ(transport::platform::socket_path(base + "/", "m").native().size(), 103U);
    EXPECT_EQ(transport::platform::socket_path(base + "/", "m"), std::filesystem::path{base + "/"} / "broker.sock");
    EXPECT_EQ(transport::platform::socket_path(base + "e/", "AB-12:cd_34ef56"), "/tmp/t/.redezidid-AB12cd34/b.sock");
    EXPECT_EQ(transport::platform::socket_path(base + "e/", "-:-"), "/tmp/t/.redezidid-/b.sock");
}

TEST(BrokerRelay, EventStreamsGiveTheirDataLines) {
    EXPECT_THAT(extract_sse("event: message\r\ndata: {\"id\":1}\r\n\r\n"), ElementsAre("{\"id\":1}"));
    EXPECT_THAT(extract_sse("data: a\ndata: b\n\n"), ElementsAre("a", "b"));
    EXPECT_TRUE(extract_sse("data:   \n data: x\nDATA: y\n: comment\nid: 3\n").empty());
}

TEST(BrokerRelay, ErrorLinesAnswerRequestsOnly) {
    const RelayError bad_gateway{RelayError::Unreachable{"HTTP 502 Bad Gateway"}};
    EXPECT_THAT(bad_gateway.as_rpc(R"( {"jsonrpc":"2.0","id":7,"method":"tools/call"} )"),
                ElementsAre(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Corvane is unreachable: HTTP 502 Bad Gateway"}})"));
    const RelayError expired{RelayError::Expired{}};
    EXPECT_THAT(expired.as_rpc(R"({"id":null,"method":"x"})"),
                ElementsAre(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Corvane is unreachable: the Corvane grant expired"}})"));
    EXPECT_TRUE(expired.as_rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").empty());
    EXPECT_TRUE(expired.as_rpc("not json").empty());
}

TEST(BrokerRelay, OnlyASuccessfulToolsListProvesTheTools) {
    const std::string request = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
    struct Case {
        std::string_view name;
        std::string request;
        std::vector<std::string> replies;
        bool proven;
    };
    const Case cases[] = {
        {"result", request, {R"({"id":3,"result":{"tools":[]}})"}, true},
        {"after a notification", request, {"junk", R"({"method":"notifications/x"})", R"({"id":3,"result":{"tools":[]}})"},
         true},
        {"error", request, {R"({"id":3,"result":{"tools":[]},"error":{}})"}, false},
        {"no tools array", request, {R"({"id":3,"result":{"tools":{}}})"}, false},
        {"other id", request, {R"({"id":4,"result":{"tools":[]}})"}, false},
        {"other method", R"({"id":3,"method":"tools/call"})", {R"({"id":3,"result":{"tools":[]}})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_successful_tools_list(c.request, c.replies), c.proven);
    }
}

TEST(BrokerEntries, BrokerClientEntriesAndTheirCodexForm) {
    const auto entry = mcp_entry_named("corvane", "/usr/bin/my-corvane", "/run/b.sock", "h1");
    EXPECT_EQ(entry.dump(),
              R"({"name":"corvane","command":"/usr/bin/my-corvane","args":["--mcp-broker","/run/b.sock"],)"
              R"("env":[{"name":"MY_CORVANE_MCP_HANDLE","value":"h1"}]})");
    EXPECT_EQ(named_server("3f2a-b9_c"), "corvane_session_3f2ab9c");
    EXPECT_EQ(named_server("-_"), "corvane_session_");
    EXPECT_EQ(codex_config({}, false).value(), R"({"features":{"apps":false},"mcp_servers":{}})");
    const auto secrets = mcp_entry_named("ruzazered_ivizuvu", "/x", "/s", "h2");
    EXPECT_EQ(codex_config({mcp_entry_named("corvane_session_1", "/x", "/s", "h3"), secrets}, true).value(),
              R"({"features":{"apps":false},"mcp_servers":{"corvane":{"enabled":false},)"
              R"("corvane_session_1":{"command":"/x","args":["--mcp-broker","/s"],"env":{"MY_CORVANE_MCP_HANDLE":"h3"},)"
              R"("required":true,"startup_timeout_sec":15},)"
              R"("ruzazered_ivizuvu":{"command":"/x","args":["--mcp-broker","/s"],"env":{"MY_CORVANE_MCP_HANDLE":"h2"},)"
              R"("required":false,"startup_timeout_sec":15}}})");
    // An entry named "corvane" takes the disabled one's place.
    EXPECT_TRUE(codex_config({entry}, true)->starts_with(R"({"features":{"apps":false},"mcp_servers":{"corvane":{"command")"));
    EXPECT_EQ(codex_config({nlohmann::ordered_json{{"name", "web"}, {"url", "https://x"}}}, false).error(),
              "the broker is not stdio");

    const engines::CorvaneTools configured{.state = engines::CorvaneTools::State::configured, .scope = "user"};
    EXPECT_EQ(injection_blocked_by_config(engines::EngineId::codex, configured),
              "codex merges the brokered `corvane` entry onto the user-scope one in config.toml instead of replacing it");
    EXPECT_EQ(injection_blocked_by_config(engines::EngineId::claude, configured), std::nullopt);
    EXPECT_EQ(injection_blocked_by_config(engines::EngineId::codex,
                                          engines::CorvaneTools{.state = engines::CorvaneTools::State::unknown, .scope = ""}),
              std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::broker
