// A session started from a real page with a minted grant: the session's own
// tools are brokered, and the published SDK's client uses the browser tool
// server of a workspace session.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/broker/grants.h"
#include "agents/broker/registry/registry.h"
#include "agents/broker/socket.h"
#include "agents/browser_tools/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "rt/runtime.h"
#include "session_page_fixture.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace corvane::test {
namespace {

// The id doubles as the display name, so a test can tell from an answer's optionId which option
// was taken.
Json option(const char* id, const char* kind) { return {{"optionId", id}, {"name", id}, {"kind", kind}}; }
// A permission request for a call the engine attributes to the program's
// own server.
Json own_tool_permission(const char* call, Json options) {
    return {{"permission",
             {{"toolCall", {{"toolCallId", call}, {"title", "post"}, {"_meta", {{"serverName", "corvane"}}}}},
              {"options", std::move(options)}}}};
}

// Scripts a turn that asks for permission twice, so one test can see both the approval the program
// gives by itself and the one left to the person. The turn ends after both requests are answered.
class BrokeredPageTest : public SessionStartPageTest {
protected:
    // Our own tool twice: once with an allow-once option, once without.
    Json first_turn() const override {
        // t1 lists the lasting option first and the single-use one second, so picking "once" shows
        // a choice by kind and not by position. t2 offers no allow_once, which leaves it to the
        // person.
        const Json steps = Json::array({
            own_tool_permission("t1", {option("always", "allow_always"), option("once", "allow_once")}),
            own_tool_permission("t2", {option("a2", "allow_always"), option("r2", "reject_once")}),
        });
        return {{"steps", steps}, {"stopReason", "end_turn"}};
    }
    // The outcomes the engine got for its permission requests, in order.
    std::vector<Json> answers() const {
        std::vector<Json> out;
        // Transcript lines have different shapes. value() with a default skips those without
        // "answered", where at() would throw.
        for (const auto& line : scenario_->transcript())
            if (line.value("answered", "") == "session/request_permission")
                out.push_back(line.at("result").at("outcome"));
        return out;
    }
};

// Follows one grant from the start reply, through an automatic and a personal approval, to its
// loss. Each approval is checked twice: in the journal the page saw and in what the engine
// received.
TEST_F(BrokeredPageTest, AMintedGrantBrokersTheSessionsOwnTools) {
    // The reply must be in place before start_session(), because the grant is fetched during the
    // start. Its group name and actions come back below as the session's workspace and actions.
    platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                    R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},)"
                    R"("actions":["read","post"],"server":{"url":")" + platform_.url("/mcp") + "\"}}}");
    const std::string sid = start_session();
    const Json& started = find("main", "agent_session_start")->value;
    EXPECT_EQ(started.at("corvane_tools").dump(),
              R"({"state":"brokered","workspace":"g1","actions":["read","post"],"server":"corvane"})");
    EXPECT_EQ(started.at("corvane_tools_ready"), true);

    call("agent_session_prompt", {{"sid", sid}, {"text", "post it"}});
    ASSERT_TRUE(await("main", "agent_session_prompt").ok);
    // The first is approved at once; the second waits for the person.
    ASSERT_TRUE(support::pump_until([&] { return journal_lines(sid, "permission").size() == 2; }));
    // Both requests are in the journal by now, and journal_lines() sorts by seq, so index 0 is t1
    // and index 1 is t2.
    const auto asked = journal_lines(sid, "permission");
    EXPECT_EQ(asked[0].at("auto"), "brokered");
    EXPECT_EQ(asked[0].at("tool_call").at("toolCallId"), "t1");
    EXPECT_FALSE(asked[1].contains("auto")) << asked[1];
    const auto answered = journal_lines(sid, "answer");
    // Exactly one answer at this point shows that t2 is still open. A count of two would mean it
    // was approved without the person.
    ASSERT_EQ(answered.size(), 1U);
    EXPECT_EQ(answered[0].dump(),
              Json({{"request_id", asked[0].at("request_id")}, {"option_id", "once"}, {"auto", "brokered"}}).dump());
    ASSERT_EQ(answers().size(), 1U);
    // The engine got "once" although "always" stood before it: the program grants this one call
    // and no lasting permission.
    EXPECT_EQ(answers()[0].dump(), R"({"outcome":"selected","optionId":"once"})");

    // The request id comes from the journal line, as the page would take it. This was the one
    // request still open, so pending_permissions drops to 0 and the engine can finish its turn.
    call("agent_session_permission", {{"sid", sid}, {"requestId", asked[1].at("request_id")}, {"optionId", "r2"}});
    const Report& chosen = await("main", "agent_session_permission");
    ASSERT_TRUE(chosen.ok) << chosen.value;
    EXPECT_EQ(chosen.value.at("pending_permissions"), 0);
    ASSERT_TRUE(support::pump_until([&] { return journalled(sid, "turn_end"); }));
    ASSERT_EQ(answers().size(), 2U);
    EXPECT_EQ(answers()[1].dump(), R"({"outcome":"selected","optionId":"r2"})");

    // The broker's word that the tools are gone replaces the grant's.
    const auto grant = app_->state<agents::broker::BrokerState>().remote_grant(sid);
    ASSERT_TRUE(grant);
    // The grant is looked up for this session just before, so the one passed is the one the
    // session holds. Its reason text is what the summary then reports.
    agents::broker::mark_unavailable_if_current(*app_, *grant, "the Corvane grant expired");
    const auto live = app_->state<agents::SessionsState>().sessions.copy().at(sid);
    // Read from the live session itself, not from the page: the state goes from brokered to
    // unavailable, and ready turns false with it.
    const auto summary = live->summary();
    EXPECT_EQ(agents::session::to_json(summary.corvane_tools).dump(),
              R"({"state":"unavailable","reason":"the Corvane grant expired"})");
    EXPECT_FALSE(summary.corvane_tools_ready);
}


// The published SDK's client on the browser tool server of a workspace
// session started from the page, over the built program's broker client;
// between its runs the person answers through the router.
class BrowserToolsPageTest : public SessionStartPageTest {
protected:
    // The client's runs of `entry`, one connection each; the lines printed.
    std::vector<Json> run_client(const Json& entry, const std::vector<Json>& runs) {
        // The entry lists its environment as name and value pairs, while the client script takes
        // an object: [{"name":"A","value":"1"}] becomes {"A":"1"}.
        Json env = Json::object();
        for (const auto& pair : entry.at("env")) env[pair.at("name").get<std::string>()] = pair.at("value");
        Json connections = Json::array();
        // Each run becomes a connection that starts the built program anew with the same arguments
        // and environment. What carries over from one to the next is therefore held by the running
        // app, not by the client.
        for (const auto& requests : runs)
            connections.push_back({{"command", (support::binary_dir() / "my-corvane").string()},
                                   {"args", entry.at("args")},
                                   {"env", env},
                                   {"requests", requests}});
        const auto scenario = home_ / "browser-client.json";
        support::write_file(scenario, connections.dump());
        // The handle variable is removed from the inherited environment so that a value set around
        // the test run cannot stand in for the one in the entry. The node here is a real one,
        // unlike the script in bin_, which just prints a version.
        auto ran = support::run(
            support::ChildOptions{.argv = {support::node22().string(),
                                           (support::source_dir() / "tests/peers/mcp-client.mjs").string(),
                                           scenario.string()},
                                  .environment = support::ChildEnvironment::inherited().remove("MY_CORVANE_MCP_HANDLE")},
            {}, std::chrono::seconds(120));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        std::vector<Json> lines;
        std::istringstream out{ran.out};
        // The client prints one JSON value per line. For a single run the tests expect two lines
        // more than requests: the server's description at index 0, the results from index 1, and a
        // closing line. One request gives 3 lines, four give 6.
        for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
        return lines;
    }
    static Json tool(std::string name, Json arguments) {
        return {{"method", "tools/call"}, {"params", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
    }
    // The first text of a tools/call result line, and its isError.
    static std::pair<std::string, bool> said(const Json& line) {
        // at() throws when a result has no content or no isError, so a malformed answer ends the
        // test instead of passing as an empty text.
        const auto& result = line.at("result");
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }
    const Report& page(std::string_view command, const Json& arguments) {
        // The base is named because the two-argument call() in SessionStartPageTest hides this
        // overload. Unlike that one, it waits for the reply and returns it.
        return ShellCommandsTest::call(main_window(), command, arguments);
    }

    // With a wait of 0 an unanswered question comes back to the client at once, and the test can
    // answer it between two runs. As a member it is set before the test body starts the program.
    support::ScopedEnv ask_wait_{std::string{agents::browser_tools::ask_wait_variable}, "0"};
};

TEST_F(BrowserToolsPageTest, TheSdkClientUsesTheBrowserOfAWorkspaceSession) {
    // A local server needs the session's platform grant.
    platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                    R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},)"
                    R"("actions":["read"],"server":{"url":")" + platform_.url("/mcp") + "\"}}}");
    const std::string sid = start_session();
    // The entry holds the arguments and environment with which run_client() starts the server's
    // side. The same one serves all three runs, so they act for the same session.
    const auto entry = agents::broker::mint_local(*app_, sid, agents::broker::LocalServer::browser);
    ASSERT_TRUE(entry) << entry.error();

    // Tool names are case-sensitive: "Open" is unknown. It must not raise a question either, which
    // the null browser state below shows. gid 3 is the group that start_session() anchors to.
    auto lines = run_client(*entry, {{tool("Open", Json::object())}});
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].at("server").at("name"), "redezidid_browser");
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"There is no browser tool named Open."}, true));
    EXPECT_EQ(page("agent_browser_state", {{"gid", 3}}).value, nullptr);

    // The first valid open puts the consent question to the person and returns an error result
    // meanwhile. The client's run ends, but the question stays open in the app.
    lines = run_client(*entry, {{tool("open", {{"url", "https://example.org"}})}});
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"The person has not answered yet. Wait, then call status; no "
                                                    "answer is a no.\n{\"asked\":true,\"answered\":false}"},
                                        true));
    const Json asked = page("agent_browser_state", {{"gid", 3}}).value;
    ASSERT_EQ(asked.at("consent"), "asked") << asked;
    // The answer names the question by the id read from the page's state, so it settles the very
    // question that state showed.
    const Report& allowed = page("agent_browser_control", {{"sid", sid}, {"action", "answer"},
                                                           {"askId", asked.at("ask").at("id")}, {"option", "allow"}});
    ASSERT_TRUE(allowed.ok) << allowed.value;
    // Granted, with neither a view nor a question: nothing to show.
    EXPECT_EQ(allowed.value, nullptr);

    // Four calls on one connection after consent. The text has 10,001 characters, one over the
    // limit; the browser is not open either, so the length error shows that the length is checked
    // first.
    lines = run_client(*entry, {{tool("open", {{"url", "https://example.org"}}), tool("click", {{"selector", "#go"}}),
                                 tool("type", {{"selector", "#q"}, {"text", std::string(10'001, 'x')}}),
                                 tool("status", Json::object())}});
    ASSERT_EQ(lines.size(), 6U);
    // The same call asked for consent a run earlier. Now it gets past that and stops at the
    // platform limit, so no view opens and the click after it finds no browser.
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"the browser view is available on macOS only"}, true));
    EXPECT_EQ(said(lines[2]), std::pair(std::string{"The browser isn't open. Call open with an address first."}, true));
    EXPECT_EQ(said(lines[3]), std::pair(std::string{"type takes at most 10000 characters."}, true));
    // Status succeeds where the three calls before it failed. None of those counts as a step, and
    // consent stays granted without a view.
    EXPECT_EQ(said(lines[4]), std::pair(std::string{"You may use the browser.\n{\"consent\":\"granted\",\"paused\":false,"
                                                    "\"view\":null,\"ask\":null,\"steps\":0}"},
                                        false));
    // Consent alone does not make the agent a user of the browser, so there is nothing to take
    // over and the command is refused with a plain string.
    const Report& taken = page("agent_browser_control", {{"sid", sid}, {"action", "take_over"}});
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.value, "no agent is using the browser");

    // The lines reach the page as events, later than the replies above, hence the wait. The
    // rejected "Open" left no line, so the question from the second run comes first and the
    // person's consent second.
    ASSERT_TRUE(support::pump_until([&] { return journal_lines(sid, "browser").size() >= 2; }));
    const auto journalled = journal_lines(sid, "browser");
    EXPECT_EQ(journalled[0].at("event"), "ask");
    EXPECT_EQ(journalled[0].at("ask").at("kind"), "consent");
    EXPECT_EQ(journalled[0].at("ask").at("workspace"), "g1");
    EXPECT_EQ(journalled[1].dump(), R"({"event":"consent","state":"granted"})");

    // Closing the session revokes its grants, which ends its browser use.
    auto& browser = app_->state<agents::browser_tools::BrowserToolsState>();
    // Checked before the close as well, so that the empty result afterwards can be put down to the
    // close.
    ASSERT_TRUE(browser.workspace_of(sid));
    const auto live = app_->state<agents::SessionsState>().sessions.copy().at(sid);
    support::run_task(app_->state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
    EXPECT_EQ(browser.workspace_of(sid), std::nullopt);
}

}  // namespace
}  // namespace corvane::test
