// Which server a tool call is attributed to, per engine, the engine-step
// reading of updates with the absorb watch it feeds, the text rules of the
// turn buffers, and the Google helper's tool boundary.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/boundary/boundary.h"
#include "agents/session/records/session.h"
#include "agents/session/object/attribution.h"
#include "text/trim.h"

namespace corvane::agents::session {
namespace {

using Json = nlohmann::ordered_json;
using engines::EngineId;

// Checks how tool calls and updates in JSON are read for each engine: the server a call belongs
// to, whether it is a post, what a step does to the absorb watch, and whether the Google helper
// stays inside its boundary. The functions are called directly, without a session, mostly over
// tables of cases. AbsorbWatch carries state from one call to the next, so the order of steps
// matters there. The helper here builds a tools state for a named server and leaves its other
// settings at their defaults.
CorvaneToolsState brokered(std::string server) {
    CorvaneToolsState::Brokered tools;
    tools.server = std::move(server);
    return CorvaneToolsState{std::move(tools)};
}

TEST(Attribution, ServerPerEngine) {
    struct Case {
        std::string name;
        EngineId engine;
        std::string call;
        std::optional<std::string> server;
    };
    // The first field present decides, even if its value is unusable: a numeric name gives no
    // server and does not fall through to the tool name or to server_name. In mcp__a__b__t the
    // split is at the last double underscore after the prefix, which gives a__b; mcp__corvane has
    // none there and gives no server. Codex needs its mark as a boolean, so the text "true" does
    // not count.
    const Case cases[] = {
        {"claude mcpServer name", EngineId::claude, R"({"_meta":{"claudeCode":{"mcpServer":{"name":"a"},"toolName":"mcp__b__t"}}})", "a"},
        {"claude numeric mcpServer name hides the tool name", EngineId::claude,
         R"({"_meta":{"claudeCode":{"mcpServer":{"name":3},"toolName":"mcp__b__t"}}})", std::nullopt},
        {"claude tool name", EngineId::claude, R"({"_meta":{"claudeCode":{"toolName":"mcp__corvane__post_in_room"}}})", "corvane"},
        {"claude last double underscore", EngineId::claude, R"({"_meta":{"claudeCode":{"toolName":"mcp__a__b__t"}}})", "a__b"},
        {"claude no second separator", EngineId::claude, R"({"_meta":{"claudeCode":{"toolName":"mcp__corvane"}}})", std::nullopt},
        {"claude without claudeCode", EngineId::claude, R"({"serverName":"a"})", std::nullopt},
        {"gemini serverName first", EngineId::gemini, R"({"serverName":"a","server_name":"b"})", "a"},
        {"gemini numeric serverName", EngineId::gemini, R"({"serverName":1,"server_name":"b"})", std::nullopt},
        {"grok meta server_name", EngineId::grok, R"({"_meta":{"server_name":"m"}})", "m"},
        {"codex mcp call", EngineId::codex, R"({"_meta":{"is_mcp_tool_call":true},"rawInput":{"server":"x"}})", "x"},
        {"codex without the mark", EngineId::codex, R"({"rawInput":{"server":"x"}})", std::nullopt},
        {"codex mark as text", EngineId::codex, R"({"_meta":{"is_mcp_tool_call":"true"},"rawInput":{"server":"x"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attributed_server(c.engine, Json::parse(c.call)), c.server);
    }
}

TEST(Attribution, PostCallsAndBrokeredServers) {
    struct Case {
        std::string name;
        EngineId engine;
        std::string call;
        bool post;
    };
    // For Gemini both parts must agree: the server has to be the one asked about, and the title
    // has to carry the server name in dotted or underscored form. A bare post_in_room on the right
    // server is not enough.
    const Case cases[] = {
        {"claude", EngineId::claude, R"({"_meta":{"claudeCode":{"toolName":"mcp__corvane__post_in_room"}}})", true},
        {"claude other tool", EngineId::claude, R"({"_meta":{"claudeCode":{"toolName":"mcp__corvane__read"}}})", false},
        {"gemini dotted title", EngineId::gemini, R"({"serverName":"corvane","title":"mcp.corvane.post_in_room"})", true},
        {"gemini underscored title", EngineId::gemini, R"({"serverName":"corvane","title":"mcp__corvane__post_in_room"})", true},
        {"gemini bare title", EngineId::gemini, R"({"serverName":"corvane","title":"post_in_room"})", false},
        {"gemini other server", EngineId::gemini, R"({"serverName":"other","title":"mcp.other.post_in_room"})", false},
        {"codex", EngineId::codex, R"({"_meta":{"is_mcp_tool_call":true},"rawInput":{"server":"corvane","tool":"post_in_room"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_post_call(c.engine, Json::parse(c.call), "corvane"), c.post);
    }

    // Gemini's form is the shortest, a single top-level serverName, so it is used to vary just the
    // server.
    const auto call = [](std::string server) { return Json{{"serverName", std::move(server)}}; };
    CorvaneToolsState tools = brokered("corvane");
    EXPECT_TRUE(brokered_call(EngineId::gemini, tools, call("corvane")));
    // Depends on the browser flag: refused here while it is off, accepted below once the flag is
    // set. The name on the next line is accepted without it.
    EXPECT_FALSE(brokered_call(EngineId::gemini, tools, call("redezidid_browser")));
    EXPECT_TRUE(brokered_call(EngineId::gemini, tools, call("ruzazered_ivizuvu")));
    EXPECT_FALSE(brokered_call(EngineId::gemini, tools, call("elsewhere")));
    std::get<CorvaneToolsState::Brokered>(tools.state).browser = true;
    EXPECT_TRUE(brokered_call(EngineId::gemini, tools, call("redezidid_browser")));
    // A default tools state brokers nothing, so even the name accepted above is refused.
    EXPECT_FALSE(brokered_call(EngineId::gemini, CorvaneToolsState{}, call("corvane")));
}

TEST(Attribution, AbsorbWatchFollowsEngineSteps) {
    // The origin sits two levels down, under _meta and _claude/origin; only kind varies between
    // the calls.
    const auto usage = [](std::string_view kind) {
        return Json{{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}, {"_meta", {{"_claude/origin", {{"kind", kind}}}}}};
    };
    // The id is the same for every call, so a later update closes the tool that an earlier call
    // opened.
    const auto tool = [](std::string_view kind, std::string_view status) {
        return Json{{"sessionUpdate", kind}, {"toolCallId", "t1"}, {"status", status}};
    };
    EXPECT_EQ(engine_step(EngineId::claude, usage("peer")), EngineStep{EngineStep::Origin{OriginClass::background}});
    EXPECT_EQ(engine_step(EngineId::claude, usage("human")), EngineStep{EngineStep::Origin{OriginClass::person}});
    // A kind that is not recognised is read as unknown and not as a background origin.
    EXPECT_EQ(engine_step(EngineId::claude, usage("whatever")), EngineStep{EngineStep::Origin{OriginClass::unknown}});
    // Only Claude names an origin.
    EXPECT_EQ(engine_step(EngineId::codex, usage("peer")), EngineStep{EngineStep::Origin{OriginClass::unknown}});
    EXPECT_EQ(engine_step(EngineId::codex, tool("tool_call", "in_progress")), EngineStep{EngineStep::ToolStarted{"t1"}});
    // A failed tool is finished just as a completed one is; an update still in progress, as in the
    // next check, gives an empty step.
    EXPECT_EQ(engine_step(EngineId::codex, tool("tool_call_update", "failed")), EngineStep{EngineStep::ToolFinished{"t1"}});
    EXPECT_EQ(engine_step(EngineId::codex, tool("tool_call_update", "in_progress")), EngineStep{});

    // Five seconds past the epoch, so that a default time point cannot pass for t0.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
    AbsorbWatch watch;
    // From here the steps build on each other. The pending call opens t1, and while it is open a
    // background origin must not set quiet_since.
    absorbed_step(watch, engine_step(EngineId::claude, tool("tool_call", "pending")), t0);
    absorbed_step(watch, engine_step(EngineId::claude, usage("peer")), t0);
    EXPECT_FALSE(watch.quiet_since) << "a tool is still open";
    absorbed_step(watch, engine_step(EngineId::claude, tool("tool_call_update", "completed")), t0);
    // With t1 finished, a background origin sets quiet_since to the time passed in.
    absorbed_step(watch, engine_step(EngineId::claude, usage("peer")), t0);
    EXPECT_EQ(watch.quiet_since, t0);
    EXPECT_EQ(watch.last_origin, OriginClass::background);
    // Codex is used here just to get an unknown origin from the same update. It clears quiet_since
    // but leaves last_origin at the last known value.
    absorbed_step(watch, engine_step(EngineId::codex, usage("peer")), t0);
    EXPECT_FALSE(watch.quiet_since) << "an unknown origin clears it";
    EXPECT_EQ(watch.last_origin, OriginClass::background);
    // Once a person has been seen, a later background origin no longer sets quiet_since, although
    // no tool is open.
    absorbed_step(watch, engine_step(EngineId::claude, usage("human")), t0);
    absorbed_step(watch, engine_step(EngineId::claude, usage("peer")), t0);
    EXPECT_FALSE(watch.quiet_since) << "a person was seen since the reset";
}

TEST(Attribution, TextRules) {
    // The same chunk gets two answers: the phase inside an entry of _meta marks commentary for
    // Codex but not for Claude.
    const Json chunk = Json::parse(R"({"sessionUpdate":"agent_message_chunk","_meta":{"x":{"phase":"commentary"}}})");
    EXPECT_FALSE(is_commentary_chunk(EngineId::claude, chunk));
    EXPECT_TRUE(is_commentary_chunk(EngineId::codex, chunk));
    EXPECT_FALSE(is_commentary_chunk(EngineId::codex, Json::parse(R"({"_meta":{"phase":"commentary"}})")));

    struct Case {
        std::string before, after;
    };
    // A break is added only to text that is not empty and does not end in white space. One line
    // feed at the end is enough and is not made up to two. The no-break space and the ideographic
    // space count as white space, so the last character has to be read whole and not as a single
    // byte.
    const Case cases[] = {
        {"", ""},
        {"Done.", "Done.\n\n"},
        {"word", "word\n\n"},
        {"word ", "word "},
        {"word\n", "word\n"},
        {"word\u00A0", "word\u00A0"},
        {"word\u3000", "word\u3000"},
        {"caf\u00E9", "caf\u00E9\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // paragraph_break changes its argument in place, so it gets a copy and the case stays as
        // the expected input.
        std::string text = c.before;
        paragraph_break(text);
        EXPECT_EQ(text, c.after);
    }
    EXPECT_EQ(text::trim("\u2003 hello\u00A0\n", text::unicode_space), "hello");
    EXPECT_EQ(text::trim_end("  hello\n\n", text::unicode_space), "  hello");
}

TEST(GoogleBoundary, ToolsAndInitLists) {
    // Two rules meet here: any tool of the helper's own server is allowed, while gmail is open for
    // some tools only, so gmail_search passes and gmail_send does not.
    const HelperBoundary boundary{.server = "own", .tools = {"gmail"}};
    EXPECT_TRUE(google::helper_allows("mcp__gmail__gmail_search", "gmail", boundary));
    EXPECT_FALSE(google::helper_allows("mcp__gmail__gmail_send", "gmail", boundary));
    EXPECT_TRUE(google::helper_allows("mcp__own__anything", "own", boundary));
    // The server in the tool name and the attributed server must agree; a gmail tool does not pass
    // by being attributed to own.
    EXPECT_FALSE(google::helper_allows("mcp__gmail__gmail_search", "own", boundary)) << "attributed elsewhere";
    EXPECT_FALSE(google::helper_allows("Bash", std::nullopt, boundary));
    // Both a and a__b fit the start of this name, so the owner is ambiguous and none is given. The
    // next name has nothing after its server, which gives no owner either.
    EXPECT_EQ(google::claude_owner("mcp__a__b__x", {"a", "a__b"}), std::nullopt);
    EXPECT_EQ(google::claude_owner("mcp__gmail__", {"gmail", "own"}), std::nullopt);

    // The accepted baseline, which yields no difference. It shows that agents may be null where
    // the other lists are empty.
    const Json good = Json::parse(R"({"tools":["mcp__gmail__gmail_get"],"mcp_servers":[{"name":"gmail"},{"name":"own"}],
        "skills":[],"plugins":[],"slash_commands":[],"agents":null,"permissionMode":"default",
        "claude_code_version":"2","model":"m"})");
    EXPECT_EQ(google::boundary_of(good, boundary), std::nullopt);
    struct Case {
        std::string name;
        std::string pointer;
        Json value;
        std::string difference;
    };
    // The wording differs by field: skills and agents quote the list, plugins give just its
    // length, so [1, 2] reads as 2. The expected servers are the boundary's gmail followed by its
    // own server.
    const Case cases[] = {
        {"own tool", "/tools/0", "Bash", "a tool the helper may not have: Bash"},
        {"servers", "/mcp_servers/0/name", "drive", R"(mcp_servers are ["drive", "own"], not ["gmail", "own"])"},
        {"skills", "/skills", Json::array({"s"}), R"(skills are not empty: ["s"])"},
        {"plugins", "/plugins", Json::array({1, 2}), "plugins are not empty: 2"},
        {"agents", "/agents", Json::array({"a"}), R"(agents are not empty: ["a"])"},
        {"mode", "/permissionMode", "plan", R"(the mode is Some("plan"), not default)"},
        {"no mode", "/permissionMode", nullptr, "the mode is None, not default"},
        {"no tools", "/tools", nullptr, "no tools list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy of the baseline and replaces one value, so the reported
        // difference can come from that value alone.
        Json observed = good;
        observed[Json::json_pointer{c.pointer}] = c.value;
        EXPECT_EQ(google::boundary_of(observed, boundary), c.difference);
    }
}

}  // namespace
}  // namespace corvane::agents::session
