// The browser tool server's wire forms: tool names, replies in their MCP
// form, the catalogue and the answer lines.

#include "agents/browser_tools/tools.h"

#include <string>

#include <gtest/gtest.h>

#include "support/core.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;

TEST(BrowserTool, NamesMatchExactlyAndWhole) {
    for (const std::string_view name :
         {"open", "navigate", "click", "type", "read_page", "screenshot", "console_errors", "status"}) {
        const auto tool = parse_tool(name);
        ASSERT_TRUE(tool) << name;
        EXPECT_EQ(name_of(*tool), name);
    }
    for (const std::string_view name : {"Open", "", "open ", "read-page", "statuses"})
        EXPECT_FALSE(parse_tool(name)) << name;
}

TEST(BrowserReply, TakesItsMcpForm) {
    EXPECT_EQ(Reply::refuse("There is no browser tool named Open.").to_mcp().dump(),
              R"({"content":[{"type":"text","text":"There is no browser tool named Open."}],"isError":true})");
    EXPECT_EQ(Reply::refuse_with("Not yet.", Json{{"asked", true}, {"answered", false}}).to_mcp().dump(),
              R"({"content":[{"type":"text","text":"Not yet.\n{\"asked\":true,\"answered\":false}"}],"isError":true})");

    auto picture = Reply::ok("Took a screenshot.", Json{{"ok", true}, {"bytes", 4}});
    picture.image = std::string{"\x89PNG", 4};
    EXPECT_EQ(picture.to_mcp().dump(),
              R"({"content":[{"type":"text","text":"Took a screenshot.\n{\"ok\":true,\"bytes\":4}"},)"
              R"({"type":"image","mimeType":"image/png","data":"iVBORw=="}],"isError":false})");

    auto read = Reply::ok("Read the page (2 characters).", nullptr);
    read.body = "hi";
    read.image = "ab";
    EXPECT_EQ(read.to_mcp().dump(),
              R"({"content":[{"type":"text","text":"Read the page (2 characters)."},{"type":"text","text":"hi"},)"
              R"({"type":"image","mimeType":"image/png","data":"YWI="}],"isError":false})");
}

TEST(BrowserCatalogue, MatchesTheGoldenFile) {
    const auto golden = support::read_file(support::source_dir() / "tests/agents/browser_tools/tools_list.json");
    EXPECT_EQ(tools_list().dump(2) + "\n", golden);
}

TEST(BrowserAnswerLines, AreCompactWithKeysInOrder) {
    EXPECT_EQ(rpc_result(7, Json::object()), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    EXPECT_EQ(rpc_error(nullptr, -32700, "parse error"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
    EXPECT_EQ(rpc_error("a", -32601, "method not found"),
              R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found"}})");
}

}  // namespace
}  // namespace corvane::agents::browser_tools
