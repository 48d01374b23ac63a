/*
 * Drives the scripted adapter end to end over its stdin and stdout and checks what it answers and
 * records. A test hands a JSON scenario to the fixture, performs the initialize and session/new
 * handshake through open_session, then sends a prompt and reads the adapter's lines in the order
 * the scenario lists its steps. The transcript is compared last, once the turn's final answer has
 * been read. Messages are ordered_json, whose objects keep their members in insertion order, and
 * that order counts when two objects are compared.
 */
#include "support/acp_peer.h"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

// Builds a JSON-RPC request. The tests number requests 1 and 2 in the handshake and go on from 3,
// so an answer can be matched to its request by id.
Json request(int id, const char* method, Json params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The same builder serves the scenario and the expected value, so an update has to come back
// exactly as the script was given it.
Json text_chunk(const char* text) {
    return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

// initialize and session/new, checking the answers; leaves the adapter ready
// for a prompt on "s-1".
void open_session(support::ScriptedAdapter& adapter) {
    // An ASSERT that fails in this helper returns from the helper only. Callers therefore test
    // HasFatalFailure() before they go on with a session that may not exist.
    ASSERT_TRUE(adapter.send(request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})));
    auto initialized = adapter.read_message();
    ASSERT_TRUE(initialized) << adapter.stderr_text();
    EXPECT_EQ((*initialized)["id"], 1);
    EXPECT_EQ((*initialized)["result"]["protocolVersion"], 1);
    // Holds only when the scenario sets loadSession under agentCapabilities, so a scenario used
    // with this helper has to include it.
    EXPECT_EQ((*initialized)["result"]["agentCapabilities"]["loadSession"], true);

    ASSERT_TRUE(adapter.send(request(2, "session/new", {{"cwd", "/tmp"}, {"mcpServers", Json::array()}})));
    auto created = adapter.read_message();
    ASSERT_TRUE(created) << adapter.stderr_text();
    EXPECT_EQ((*created)["id"], 2);
    // The id comes from the scenario's "sessions" list; a scenario with another first entry would
    // fail here.
    EXPECT_EQ((*created)["result"]["sessionId"], "s-1");
}

// Only text up to a newline counts as a recorded entry. The first file holds one whole line and
// the start of a second, so one entry comes back; the second file holds no newline at all, so the
// result is empty rather than a parse error.
TEST(AdapterScenario, ATranscriptLineStillBeingWrittenIsNotReadYet) {
    support::AdapterScenario scenario{Json::object()};
    support::write_file(scenario.transcript_path(), "{\"received\":\"initialize\"}\n{\"received\":\"sess");
    EXPECT_EQ(scenario.transcript(), (std::vector<Json>{{{"received", "initialize"}}}));
    support::write_file(scenario.transcript_path(), "{\"rec");
    EXPECT_TRUE(scenario.transcript().empty());
}

TEST(ScriptedAdapter, PlaysAPromptTurnWithAPermissionRequest) {
    const Json tool_call = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Run ls"},
                            {"kind", "execute"},            {"status", "pending"}};
    const Json options = Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                      {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}});
    // Plays four steps: two updates, a permission request, and a last update, followed by the stop
    // reason. The reads below rely on no other message arriving between the session/new answer and
    // the first update.
    support::ScriptedAdapter adapter{{
        {"initialize", {{"agentCapabilities", {{"loadSession", true}}}}},
        {"sessions", {"s-1"}},
        {"commands", nullptr},
        {"prompts",
         {{{"steps",
            {{{"update", text_chunk("Looking")}},
             {{"update", tool_call}},
             {{"permission", {{"toolCall", {{"toolCallId", "t1"}}}, {"options", options}}}},
             {{"update", text_chunk("Done")}}}},
           {"stopReason", "end_turn"}}}},
    }};
    open_session(adapter);
    if (HasFatalFailure()) return;

    const Json prompt = Json::array({{{"type", "text"}, {"text", "list the files"}}});
    ASSERT_TRUE(adapter.send(request(3, "session/prompt", {{"sessionId", "s-1"}, {"prompt", prompt}})));

    auto first = adapter.read_message();
    ASSERT_TRUE(first) << adapter.stderr_text();
    EXPECT_EQ((*first)["method"], "session/update");
    // A notification carries no id. contains() is used because operator[] on a non-const object
    // would insert a null member instead of reporting that it is absent.
    EXPECT_FALSE(first->contains("id"));
    EXPECT_EQ((*first)["params"], Json({{"sessionId", "s-1"}, {"update", text_chunk("Looking")}}));
    auto second = adapter.read_message();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["params"]["update"], tool_call);

    auto asked = adapter.read_message();
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["method"], "session/request_permission");
    // Unlike the updates, this is a request from the adapter, so it needs an id to be answered.
    // Checking for it first also keeps the lookup below from creating a null one.
    ASSERT_TRUE(asked->contains("id"));
    EXPECT_EQ((*asked)["params"]["sessionId"], "s-1");
    EXPECT_EQ((*asked)["params"]["options"], options);
    const Json outcome = {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
    // The adapter chose this id, so it is echoed back as received, with no assumption about its
    // type or value.
    ASSERT_TRUE(adapter.send({{"jsonrpc", "2.0"}, {"id", (*asked)["id"]}, {"result", outcome}}));

    auto after = adapter.read_message();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["params"]["update"], text_chunk("Done"));
    auto finished = adapter.read_message();
    ASSERT_TRUE(finished);
    // The answer to request 3 comes after the updates of its turn. Comparing the whole object also
    // shows that it has no further members.
    EXPECT_EQ(*finished, Json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "end_turn"}}}}));

    const auto transcript = adapter.transcript();
    // Four messages went to the adapter: three requests and the permission answer. Requests are
    // recorded under "received", the answer under "answered" with the name of the method it
    // replies to.
    ASSERT_EQ(transcript.size(), 4u);
    EXPECT_EQ(transcript[0]["received"], "initialize");
    EXPECT_EQ(transcript[1]["received"], "session/new");
    EXPECT_EQ(transcript[2], Json({{"received", "session/prompt"},
                                   {"id", 3},
                                   {"params", {{"sessionId", "s-1"}, {"prompt", prompt}}}}));
    EXPECT_EQ(transcript[3], Json({{"answered", "session/request_permission"}, {"result", outcome}}));
}

// The prompt stays open at its "wait" step, so the answer to request 4 arrives before the answer
// to request 3. This checks that a waiting turn does not stop the adapter from handling other
// messages.
TEST(ScriptedAdapter, CancelEndsAWaitingTurnAndUnknownMethodsAreRefused) {
    support::ScriptedAdapter adapter{{
        {"initialize", {{"agentCapabilities", {{"loadSession", true}}}}},
        {"sessions", {"s-1"}},
        {"commands", nullptr},
        {"prompts", {{{"steps", {{{"update", text_chunk("Thinking")}}, {{"wait", "cancel"}}}}}}},
    }};
    open_session(adapter);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(adapter.send(request(3, "session/prompt",
                                     {{"sessionId", "s-1"}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}})));
    auto update = adapter.read_message();
    ASSERT_TRUE(update) << adapter.stderr_text();
    EXPECT_EQ((*update)["params"]["update"], text_chunk("Thinking"));

    // The turn holds until the cancel; an extension request in between is
    // answered as the protocol says for a method the agent lacks.
    ASSERT_TRUE(adapter.send(request(4, "_session/steering", {{"sessionId", "s-1"}})));
    auto refused = adapter.read_message();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["id"], 4);
    // -32601 is the JSON-RPC code for "method not found".
    EXPECT_EQ((*refused)["error"]["code"], -32601);

    // Sent without an id, so it gets no answer of its own. Its effect shows in the prompt's
    // result, which arrives under id 3 with the stop reason "cancelled".
    ASSERT_TRUE(adapter.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s-1"}}}}));
    auto finished = adapter.read_message();
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, Json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "cancelled"}}}}));

    const auto transcript = adapter.transcript();
    ASSERT_EQ(transcript.size(), 5u);
    EXPECT_EQ(transcript[3]["received"], "_session/steering");
    // The entry has no "id" because the message had none. It is the fifth entry, after initialize,
    // session/new, the prompt and the refused request.
    EXPECT_EQ(transcript[4], Json({{"received", "session/cancel"}, {"params", {{"sessionId", "s-1"}}}}));
}

// An adapter ends when its input closes (as a real engine does) or when its
// script says it dies mid-turn; dropping the fixture kills its process group
// even while it runs.
TEST(ScriptedAdapter, EndsWithItsInputOrItsScriptAndDiesWithItsOwner) {
    {
        support::ScriptedAdapter adapter{Json::object()};
        adapter.close_stdin();
        // This is the raw status word, so WIFEXITED has to hold before WEXITSTATUS means anything.
        const auto status = adapter.wait();
        ASSERT_TRUE(status) << adapter.stderr_text();
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    {
        // The turn writes one line to stderr and then exits with code 3, without answering the
        // prompt.
        support::ScriptedAdapter adapter{{
            {"initialize", {{"agentCapabilities", {{"loadSession", true}}}}},
            {"sessions", {"s-1"}},
            {"commands", nullptr},
            {"prompts", {{{"steps", {{{"stderr", "engine crashed"}}, {{"exit", 3}}}}}}},
        }};
        open_session(adapter);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(adapter.send(request(3, "session/prompt",
                                         {{"sessionId", "s-1"}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}})));
        const auto status = adapter.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3);
        // open_session has already consumed both earlier answers, so the stream is at its end with
        // nothing left to return.
        EXPECT_EQ(adapter.read_message(), std::nullopt);
        EXPECT_EQ(adapter.stderr_text(), "engine crashed\n");
        // Writing to the dead adapter fails; it must not raise SIGPIPE here.
        EXPECT_FALSE(adapter.send(request(4, "session/prompt", {{"sessionId", "s-1"}})));
    }
    // Declared outside the block so that the pid is still known after the adapter has been
    // destroyed.
    pid_t running = 0;
    {
        support::ScriptedAdapter adapter{Json::object()};
        running = adapter.pid();
        // Signal 0 delivers nothing and only tests whether the process exists.
        ASSERT_EQ(::kill(running, 0), 0);
    }
    // A negative pid addresses the whole process group, whose id is the pid of its leader. ESRCH
    // means that no process is left in it.
    EXPECT_EQ(::kill(-running, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace corvane
