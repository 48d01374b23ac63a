// A session started from a real page through the program's access list,
// router and start pipeline, on the scripted adapter behind a fake engine
// program and a signed-in fake platform: the page sees the session appear,
// prompts it, and sees the turn's lines in order and its end; with a minted
// grant the session's own tools are brokered.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/broker/grants.h"
#include "agents/broker/registry.h"
#include "agents/browser/state.h"
#include "agents/broker/socket.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "agents/provisioning/shellenv.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "shell_fixture.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/scoped_env.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::test {
namespace {

Json chunk(const char* text) {
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

class SessionStartPageTest : public ShellCommandsTest {
protected:
    // The program on the fake platform, with one engine program on the
    // captured path: grok, signed in, whose protocol side is the scripted
    // adapter.
    app::SetupParams params() override {
        scenario_.emplace(Json{{"sessions", Json::array({"acp-1"})}, {"prompts", Json::array({first_turn()})}});
        auto params = ShellCommandsTest::params();
        params.api_base = platform_.origin();
        std::filesystem::create_directories(home_ / ".grok");
        std::ofstream{home_ / ".grok" / "auth.json"} << "{}";
        std::string exec = "exec";
        for (const auto& word : scenario_->argv()) exec += " '" + word + "'";
        support::write_logged_script(bin_ / "grok", "grok",
                                     "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                                     "[ \"$1\" = agent ] && " + exec + "\nexit 1\n",
                                     home_ / "runs");
        support::write_logged_script(bin_ / "node", "node", "echo v22.3.0\n", home_ / "runs");
        agents::shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
        params.capture = [env] { return env; };
        return params;
    }
    void start() {
        ShellCommandsTest::start();
        if (app_ != nullptr) auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    }

    void TearDown() override {
        if (!app_) return;
        auto sessions = app_->state<agents::AgentsState>().sessions.copy();
        for (auto& [sid, live] : sessions) support::run_task(app_->state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
        // The close's publication must not outlive the states it reads.
        app_->state<rt::Runtime>().shutdown();
    }

    // The "agent:update" payloads of `sid` the page saw, in arrival order.
    std::vector<Json> updates(const std::string& sid) const {
        std::vector<Json> lines;
        for (const auto& report : reports_)
            if (report.name == "event:agent:update" && report.value.at("payload").at("sid") == sid)
                lines.push_back(report.value.at("payload"));
        return lines;
    }
    bool listed(const std::string& sid) const {
        for (const auto& report : reports_) {
            if (report.name != "event:agent:sessions" && report.name != "event:agent:session-changes") continue;
            if (report.value.dump().find(sid) != std::string::npos) return true;
        }
        return false;
    }

    // The engine's first turn: two chunks and its end.
    virtual Json first_turn() const {
        return {{"steps", Json::array({chunk("one"), chunk("two")})}, {"stopReason", "end_turn"}};
    }
    // Starts the program and a session on an item from the main page;
    // answers the session id.
    std::string start_session() {
        start();
        framework::Window& main = main_window();
        static_cast<void>(await("main", "ready"));
        for (const char* event : {"agent:sessions", "agent:session-changes", "agent:update"}) {
            main.evaluate_script(fmt::format("testListen('{}')", event));
            if (!await("main", fmt::format("listen:{}", event)).ok) ADD_FAILURE() << event;
        }
        // Picked through the repository picker, as a page's folder must be.
        std::filesystem::create_directories(home_ / "work");
        app_->state<agents::AgentsState>().repos.with(
            [&](agents::repos::Repos& repos) { static_cast<void>(repos.set_at("workspace:3", home_ / "work", 1)); });
        // No billing is known for a grok account, so the person allows paid
        // usage, or the start is refused before the adapter runs.
        const Json spec = {{"engine", "grok"}, {"cwd", (home_ / "work").string()},
                           {"anchor", {{"kind", "item"}, {"group", 3}, {"id", 9}}}, {"allow_paid_usage", true}};
        call("agent_session_start", {{"spec", spec}});
        const Report& started = await("main", "agent_session_start");
        if (!started.ok) throw std::runtime_error("start: " + started.value.dump());
        return started.value.at("sid").get<std::string>();
    }
    // The journal lines of `kind` the page saw, in journal order.
    std::vector<Json> journal_lines(const std::string& sid, std::string_view kind) const {
        std::vector<Json> lines;
        for (const auto& line : updates(sid))
            if (line.at("kind") == kind) lines.push_back(line);
        std::ranges::sort(lines, {}, [](const Json& line) { return line.at("seq").get<std::uint64_t>(); });
        for (auto& line : lines) line = Json(line.at("payload"));
        return lines;
    }
    void call(const char* command, Json args) {
        main_window().evaluate_script("testCalls(" + Json::array({Json::array({command, std::move(args)})}).dump() + ")");
    }
    bool journalled(const std::string& sid, std::string_view kind) const {
        for (const auto& line : updates(sid))
            if (line.at("kind") == kind) return true;
        return false;
    }

    support::TempDir bin_{"corvane-bin"};
    support::FakePlatform platform_;
    std::optional<support::AdapterScenario> scenario_;
};

TEST_F(SessionStartPageTest, APageStartsASessionPromptsItAndSeesTheTurn) {
    const std::string sid = start_session();
    // Started and idle, waiting for its first input.
    EXPECT_EQ(find("main", "agent_session_start")->value.at("state"), "waiting");
    ASSERT_TRUE(support::pump_until([&] { return listed(sid); }));

    call("agent_session_prompt", {{"sid", sid}, {"text", "hello"}});
    const Report& prompted = await("main", "agent_session_prompt");
    ASSERT_TRUE(prompted.ok) << prompted.value;

    const auto ended = [&] {
        for (const auto& line : updates(sid))
            if (line.at("kind") == "turn_end") return true;
        return false;
    };
    ASSERT_TRUE(support::pump_until(ended));
    // In journal order (the admitted prompt is handed on after its commit, so
    // an engine's first chunk may reach the page before it), each seq once:
    // the prompt, both chunks in the engine's order, then the turn's end.
    std::vector<Json> lines = updates(sid);
    std::ranges::sort(lines, {}, [](const Json& line) { return line.at("seq").get<std::uint64_t>(); });
    std::vector<std::string> turn;
    std::uint64_t last_seq = 0;
    for (const auto& line : lines) {
        EXPECT_GT(line.at("seq").get<std::uint64_t>(), last_seq) << line;
        last_seq = line.at("seq").get<std::uint64_t>();
        EXPECT_EQ(line.at("private_to_owner"), false);
        const std::string kind = line.at("kind").get<std::string>();
        if (kind == "prompt" || kind == "turn_end") turn.push_back(kind);
        if (kind == "update") {
            const std::string payload = line.at("payload").dump();
            turn.push_back(payload.find("one") != std::string::npos   ? "one"
                           : payload.find("two") != std::string::npos ? "two"
                                                                      : payload);
        }
    }
    EXPECT_EQ(turn, (std::vector<std::string>{"prompt", "one", "two", "turn_end"}));
}

class CancelPageTest : public SessionStartPageTest {
protected:
    Json first_turn() const override { return {{"steps", Json::array({{{"wait", "cancel"}}})}}; }
};

TEST_F(CancelPageTest, APageCancelsARunningTurnAndGetsTheSummary) {
    const std::string sid = start_session();
    call("agent_session_prompt", {{"sid", sid}, {"text", "take your time"}});
    ASSERT_TRUE(await("main", "agent_session_prompt").ok);
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : scenario_->transcript())
            if (line.value("received", "") == "session/prompt") return true;
        return false;
    }));

    call("agent_session_cancel", {{"sid", sid}});
    const Report& cancelled = await("main", "agent_session_cancel");
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(cancelled.value.at("sid"), sid);
    // The engine ends its turn as cancelled; the page sees the cancel and the end.
    ASSERT_TRUE(support::pump_until([&] { return journalled(sid, "cancel") && journalled(sid, "turn_end"); }));
    for (const auto& line : updates(sid)) {
        if (line.at("kind") == "turn_end") {
            EXPECT_EQ(line.at("payload").dump(), R"({"stop_reason":"cancelled"})");
        }
    }
}

Json option(const char* id, const char* kind) { return {{"optionId", id}, {"name", id}, {"kind", kind}}; }
// A permission request for a call the engine attributes to the program's
// own server.
Json own_tool_permission(const char* call, Json options) {
    return {{"permission",
             {{"toolCall", {{"toolCallId", call}, {"title", "post"}, {"_meta", {{"serverName", "corvane"}}}}},
              {"options", std::move(options)}}}};
}

class BrokeredPageTest : public SessionStartPageTest {
protected:
    // Our own tool twice: once with an allow-once option, once without.
    Json first_turn() const override {
        const Json steps = Json::array({
            own_tool_permission("t1", {option("always", "allow_always"), option("once", "allow_once")}),
            own_tool_permission("t2", {option("a2", "allow_always"), option("r2", "reject_once")}),
        });
        return {{"steps", steps}, {"stopReason", "end_turn"}};
    }
    // The outcomes the engine got for its permission requests, in order.
    std::vector<Json> answers() const {
        std::vector<Json> out;
        for (const auto& line : scenario_->transcript())
            if (line.value("answered", "") == "session/request_permission")
                out.push_back(line.at("result").at("outcome"));
        return out;
    }
};

TEST_F(BrokeredPageTest, AMintedGrantBrokersTheSessionsOwnTools) {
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
    const auto asked = journal_lines(sid, "permission");
    EXPECT_EQ(asked[0].at("auto"), "brokered");
    EXPECT_EQ(asked[0].at("tool_call").at("toolCallId"), "t1");
    EXPECT_FALSE(asked[1].contains("auto")) << asked[1];
    const auto answered = journal_lines(sid, "answer");
    ASSERT_EQ(answered.size(), 1U);
    EXPECT_EQ(answered[0].dump(),
              Json({{"request_id", asked[0].at("request_id")}, {"option_id", "once"}, {"auto", "brokered"}}).dump());
    ASSERT_EQ(answers().size(), 1U);
    EXPECT_EQ(answers()[0].dump(), R"({"outcome":"selected","optionId":"once"})");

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
    agents::broker::mark_unavailable_if_current(*app_, *grant, "the Corvane grant expired");
    const auto live = app_->state<agents::AgentsState>().sessions.copy().at(sid);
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
        Json env = Json::object();
        for (const auto& pair : entry.at("env")) env[pair.at("name").get<std::string>()] = pair.at("value");
        Json connections = Json::array();
        for (const auto& requests : runs)
            connections.push_back({{"command", (support::binary_dir() / "my-corvane").string()},
                                   {"args", entry.at("args")},
                                   {"env", env},
                                   {"requests", requests}});
        const auto scenario = home_ / "browser-client.json";
        support::write_file(scenario, connections.dump());
        auto ran = support::run(
            support::ChildOptions{.argv = {support::node22().string(),
                                           (support::source_dir() / "tests/peers/mcp-client.mjs").string(),
                                           scenario.string()},
                                  .environment = support::ChildEnvironment::inherited().remove("MY_CORVANE_MCP_HANDLE")},
            {}, std::chrono::seconds(120));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        std::vector<Json> lines;
        std::istringstream out{ran.out};
        for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
        return lines;
    }
    static Json tool(std::string name, Json arguments) {
        return {{"method", "tools/call"}, {"params", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
    }
    // The first text of a tools/call result line, and its isError.
    static std::pair<std::string, bool> said(const Json& line) {
        const auto& result = line.at("result");
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }
    const Report& page(std::string_view command, const Json& arguments) {
        return ShellCommandsTest::call(main_window(), command, arguments);
    }

    support::ScopedEnv ask_wait_{std::string{agents::browser_tools::ask_wait_variable}, "0"};
};

TEST_F(BrowserToolsPageTest, TheSdkClientUsesTheBrowserOfAWorkspaceSession) {
    // A local server needs the session's platform grant.
    platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                    R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},)"
                    R"("actions":["read"],"server":{"url":")" + platform_.url("/mcp") + "\"}}}");
    const std::string sid = start_session();
    const auto entry = agents::broker::mint_local(*app_, sid, agents::broker::LocalServer::browser);
    ASSERT_TRUE(entry) << entry.error();

    auto lines = run_client(*entry, {{tool("Open", Json::object())}});
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].at("server").at("name"), "redezidid_browser");
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"There is no browser tool named Open."}, true));
    EXPECT_EQ(page("agent_browser_state", {{"gid", 3}}).value, nullptr);

    lines = run_client(*entry, {{tool("open", {{"url", "https://example.org"}})}});
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"The person has not answered yet. Wait, then call status; no "
                                                    "answer is a no.\n{\"asked\":true,\"answered\":false}"},
                                        true));
    const Json asked = page("agent_browser_state", {{"gid", 3}}).value;
    ASSERT_EQ(asked.at("consent"), "asked") << asked;
    const Report& allowed = page("agent_browser_control", {{"sid", sid}, {"action", "answer"},
                                                           {"askId", asked.at("ask").at("id")}, {"option", "allow"}});
    ASSERT_TRUE(allowed.ok) << allowed.value;
    // Granted, with neither a view nor a question: nothing to show.
    EXPECT_EQ(allowed.value, nullptr);

    lines = run_client(*entry, {{tool("open", {{"url", "https://example.org"}}), tool("click", {{"selector", "#go"}}),
                                 tool("type", {{"selector", "#q"}, {"text", std::string(10'001, 'x')}}),
                                 tool("status", Json::object())}});
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(said(lines[1]), std::pair(std::string{"the browser view is available on macOS only"}, true));
    EXPECT_EQ(said(lines[2]), std::pair(std::string{"The browser isn't open. Call open with an address first."}, true));
    EXPECT_EQ(said(lines[3]), std::pair(std::string{"type takes at most 10000 characters."}, true));
    EXPECT_EQ(said(lines[4]), std::pair(std::string{"You may use the browser.\n{\"consent\":\"granted\",\"paused\":false,"
                                                    "\"view\":null,\"ask\":null,\"steps\":0}"},
                                        false));
    const Report& taken = page("agent_browser_control", {{"sid", sid}, {"action", "take_over"}});
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.value, "no agent is using the browser");

    ASSERT_TRUE(support::pump_until([&] { return journal_lines(sid, "browser").size() >= 2; }));
    const auto journalled = journal_lines(sid, "browser");
    EXPECT_EQ(journalled[0].at("event"), "ask");
    EXPECT_EQ(journalled[0].at("ask").at("kind"), "consent");
    EXPECT_EQ(journalled[0].at("ask").at("workspace"), "g1");
    EXPECT_EQ(journalled[1].dump(), R"({"event":"consent","state":"granted"})");

    // Closing the session revokes its grants, which ends its browser use.
    auto& browser = app_->state<agents::browser_tools::BrowserToolsState>();
    ASSERT_TRUE(browser.workspace_of(sid));
    const auto live = app_->state<agents::AgentsState>().sessions.copy().at(sid);
    support::run_task(app_->state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
    EXPECT_EQ(browser.workspace_of(sid), std::nullopt);
}

}  // namespace
}  // namespace corvane::test
