// Tool calls against the fake extension: every kind of answer becomes a
// value or one failure word, and the connection stays usable after each.

#include <gtest/gtest.h>

#include "agents/mail/watch/reading/tools.h"
#include "tool_peer.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using peer::Reply;

// The answer as the pages and the platform are told it: failures by word.
using Shown = std::expected<Json, std::string_view>;
// Turning the error into its word lets a test compare a whole outcome, value or failure, with one
// equality.
Shown shown(const ToolResult& result) {
    if (!result) return std::unexpected(to_message(result.error()));
    return *result;
}

TEST(ToolCalls, EveryAnswerIsAValueOrAWord) {
    struct Case {
        std::string_view what;
        Reply reply;
        Shown want;
    };
    // Sign-in wording matters only in a failure, that is with isError true or an error key in the
    // object; a plain note about authentication is an ordinary value. isError must be a real
    // boolean, so the string "true" does not fail the call. Json{} is null, not an empty object,
    // so the case with a text of 5 expects null although a later item holds {}. In the last case
    // the reply with a quoted id is skipped, because the id has to match as a number.
    const Case cases[] = {
        {"failed, sign-in text", peer::text("Invalid authentication credentials", true), std::unexpected(needs_sign_in)},
        {"error object, sign-in text", peer::text(R"({"error":"INVALID AUTHENTICATION"})"),
         std::unexpected(needs_sign_in)},
        {"error object of null", peer::text(R"({"error":null})"), std::unexpected(call_failed)},
        {"sign-in text without error", peer::answer(Json{{"note", "authentication"}}), Json{{"note", "authentication"}}},
        {"invalid_grant", peer::text("token: invalid_grant", true), std::unexpected(needs_sign_in)},
        {"no browser", peer::text("No browser available to sign in", true), std::unexpected(needs_sign_in)},
        {"failed, other text", peer::text("quota exceeded", true), std::unexpected(call_failed)},
        {"isError as a string", peer::text(R"({"a":1})", "true"), Json{{"a", 1}}},
        {"not JSON", peer::text("hello"), Json{}},
        {"no content", peer::result(Json::object()), Json{}},
        {"no content, failed", peer::result(Json{{"isError", true}}), std::unexpected(call_failed)},
        {"text item not a string", peer::result(Json::parse(R"({"content":[{"type":"image","data":"x"},
             {"type":"text","text":5},{"type":"text","text":"{}"}]})")),
         Json{}},
        {"JSON-RPC error", peer::rpc_error(), std::unexpected(call_failed)},
        {"reply without result", peer::lines({R"({"jsonrpc":"2.0","id":$ID})"}), std::unexpected(call_failed)},
        {"noise before the reply",
         peer::lines({"not json", R"({"jsonrpc":"2.0","id":"$ID","result":{}})",
                      R"({"jsonrpc":"2.0","id":$ID,"result":{"content":[{"type":"text","text":"[1]"}]}})"}),
         Json::array({1})},
    };
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    // One peer serves all cases, and its replies are scripted in the order of the calls. A case
    // that upset the connection would therefore make the following ones fail.
    peer::ToolPeer tools{replies};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(tools.run(tool(tools.mcp(), "gmail_get", Json{{"messageId", "m1"}}))), c.want);
    }
    const auto calls = tools.calls();
    // One recorded call per case shows that failures are not retried.
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls.front().dump(), R"({"name":"gmail_get","arguments":{"messageId":"m1"}})");
}

TEST(ToolCalls, APassedDeadlineIsATimeoutAndTheLateReplyIsSkipped) {
    // The second call's request has id 3 (the handshake took 1, the first
    // call 2): the first call's late reply comes just before it.
    peer::ToolPeer tools{{peer::silence(),
                          peer::lines({R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"1"}]}})",
                                       R"({"jsonrpc":"2.0","id":$ID,"result":{"content":[{"type":"text","text":"2"}]}})"})}};
    // The peer reads this request and writes nothing, so the 300 ms run out.
    EXPECT_EQ(shown(tools.run(tool_within(tools.mcp(), "gmail_search", Json::object(), 300ms))),
              Shown{std::unexpected(timeout_word)});
    // The late reply carries 1 and the right one 2, so a result of 2 proves that replies are
    // matched by id and not by arrival.
    EXPECT_EQ(shown(tools.run(tool(tools.mcp(), "gmail_search", Json::object()))), Shown{Json(2)});
}

TEST(Modify, SendsOnlyTheListsItHasThroughTheSdk) {
    auto tools = peer::ToolPeer::sdk(Json::object());
    using Done = std::expected<void, std::string_view>;
    // Empty label lists are left out of the arguments, but messageIds is sent even when empty, as
    // the second call shows.
    EXPECT_EQ(tools->run(modify(tools->mcp(), {"m1", "m2"}, {}, {})), Done{});
    EXPECT_EQ(tools->run(modify(tools->mcp(), {}, {"Label_1"}, {"INBOX", "UNREAD"})), Done{});
    const auto calls = tools->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].dump(), R"({"name":"gmail_batchModify","arguments":{"messageIds":["m1","m2"]}})");
    EXPECT_EQ(calls[1]["arguments"].dump(),
              R"({"messageIds":[],"addLabelIds":["Label_1"],"removeLabelIds":["INBOX","UNREAD"]})");
}

TEST(Modify, OnlySuccessIsSuccess) {
    // Only the string "success" counts as done. Another word and the boolean true both become
    // call_failed, while a sign-in failure keeps its own word.
    peer::ToolPeer tools{{peer::answer(Json{{"status", "failed"}}), peer::answer(Json{{"status", true}}),
                          peer::text("Invalid authentication", true), peer::answer(Json{{"status", "success"}})}};
    using Done = std::expected<void, std::string_view>;
    const Done want[] = {std::unexpected(call_failed), std::unexpected(call_failed), std::unexpected(needs_sign_in),
                         Done{}};
    // The expected results stand in the order of the scripted replies, since each run uses up the
    // next one.
    for (const auto& done : want) EXPECT_EQ(tools.run(modify(tools.mcp(), {"m1"}, {}, {"INBOX"})), done);
}

}  // namespace
}  // namespace corvane::agents::watch
