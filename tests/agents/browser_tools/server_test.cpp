// The browser tool server's answers to single lines.

#include "agents/browser_tools/server.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents/browser_tools/tools.h"
#include "scripted_views.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;

class BrowserServer : public testing::BrowserFixture {
protected:
    std::optional<std::string> answer(std::string line) { return drive(handle(*state_, views_, "s1", std::move(line))); }
};

TEST_F(BrowserServer, AnswersByTheLocalServersLineRules) {
    struct Case {
        std::string line;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"x{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"({"id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"({"id":3,"method":5})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
        {R"({"id":"a","method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found"}})"},
        {"  {\"id\":null,\"method\":\"ping\"}\n", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"method":"notifications/initialized"})", std::nullopt},
        {R"({"id":4,"method":"notifications/cancelled"})", std::nullopt},
        {R"({"method":"ping"})", std::nullopt},
        {R"({"method":"tools/call","params":{"name":"open"}})", std::nullopt},
        {R"([{"id":1,"method":"ping"}])", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(answer(c.line), c.answer);
    }
    // Lines without an id ran nothing: no record, no question.
    EXPECT_FALSE(state_->with("s1", [](Driving&) {}));
}

TEST_F(BrowserServer, IntroducesItselfAndListsTheCatalogue) {
    const auto bare = Json::parse(answer(R"({"id":1,"method":"initialize"})").value());
    EXPECT_EQ(bare["result"].dump(),
              Json({{"protocolVersion", "2025-06-18"},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", "redezidid_browser"}, {"version", CORVANE_VERSION}}},
                    {"instructions", browser_instructions}})
                  .dump());
    EXPECT_EQ(browser_instructions.size(), 287u);
    const auto echoed =
        Json::parse(answer(R"({"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})").value());
    EXPECT_EQ(echoed["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(answer(R"({"id":3,"method":"tools/list"})"), rpc_result(3, Json{{"tools", tools_list()}}));
}

TEST_F(BrowserServer, AToolCallIsAlwaysAResult) {
    EXPECT_EQ(answer(R"({"id":7,"method":"tools/call","params":{"name":"Open","arguments":{"url":"https://a"}}})"),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
              R"("There is no browser tool named Open."}],"isError":true}})");
    EXPECT_FALSE(state_->with("s1", [](Driving&) {}));
    // A session this app does not run: refused as a result, never an error.
    const auto stranger = Json::parse(
        drive(handle(*state_, views_, "s9", R"({"id":8,"method":"tools/call","params":{"name":"status"}})")).value());
    EXPECT_EQ(stranger["result"]["isError"], true);
    EXPECT_EQ(stranger["result"]["content"][0]["text"], "This session isn't one this app is running.");
}

}  // namespace
}  // namespace corvane::agents::browser_tools
