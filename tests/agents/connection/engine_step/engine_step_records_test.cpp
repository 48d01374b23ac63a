// The records and rules of an engine step: the order reader, the part
// bodies, text cuts, tool-call replies and permissions, images, the start
// report check, usage and failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/records.h"
#include "agents/connection/engine_step/turn.h"

namespace corvane::agents::engine_step {
namespace {

// The first half is lower case and the second half upper case, so the row that writes the id all
// in upper case differs by case alone and shows that the comparison is exact.
const std::string id = "0123456789abcdef0123456789ABCDEF";

// Gives an order that reads as ok, with no images or tools key. The rows below change one key of
// it at a time, so a refusal points to that key.
Json order_json() {
    return Json{{"step", id},          {"engine", "claude-agent"}, {"profile", "default"}, {"model", "default"},
                {"system", "be brief"}, {"prompt", "hello"},         {"seconds", 30},        {"answer_max", 100}};
}

// Description and schema are acceptable as they stand, which leaves the names as the reason for a
// tool list to be refused.
Json tool_json(std::string name) {
    return Json{{"name", std::move(name)}, {"description", "d"}, {"input_schema", Json{{"type", "object"}}}};
}

// Folds the result into one word, so that a table row can expect either "ok" or the error. The id
// passed beside the order is the one its step field has to equal.
std::string read_word(const Json& order) {
    auto read = read_order(order, id);
    return read ? "ok" : read.error();
}

TEST(EngineStepOrder, ChecksEveryFieldAndClampsSeconds) {
    struct Case {
        const char* what;
        const char* key;
        Json value;
        const char* word;
    };
    // The size rows sit on both sides of a limit: a prompt of 131,072 bytes passes and one of
    // 131,073 does not, and answer_max passes at 32,768 but not at 0 or 32,769. The value 30.0 is
    // refused although it is whole, because JSON holds it as a floating-point number. A bad tool
    // list gives "failed", whereas the other bad fields give "unsupported".
    const Case cases[] = {
        {"step differs by case", "step", "0123456789ABCDEF0123456789ABCDEF", "unsupported"},
        {"codex", "engine", "codex", "unsupported"},
        {"profile with a blank", "profile", "a b", "unsupported"},
        {"model of 65 characters", "model", std::string(65, 'm'), "unsupported"},
        {"blank system", "system", "   \n", "unsupported"},
        {"prompt of 131072 bytes", "prompt", std::string(131'072, 'p'), "ok"},
        {"prompt of 131073 bytes", "prompt", std::string(131'073, 'p'), "unsupported"},
        {"negative seconds", "seconds", -1, "unsupported"},
        {"seconds with a fraction", "seconds", 30.0, "unsupported"},
        {"answer_max 0", "answer_max", 0, "unsupported"},
        {"answer_max 32769", "answer_max", 32'769, "unsupported"},
        {"answer_max 32768", "answer_max", 32'768, "ok"},
        {"images null", "images", nullptr, "ok"},
        {"images an object", "images", Json::object(), "unsupported"},
        {"image without data", "images", Json::array({Json{{"media_type", "image/png"}}}), "unsupported"},
        {"empty tool list", "tools", Json::array(), "failed"},
        {"two letter groups", "tools", Json::array({tool_json("get_mail")}), "ok"},
        {"doubled underscore", "tools", Json::array({tool_json("get__mail")}), "failed"},
        {"leading underscore", "tools", Json::array({tool_json("_get")}), "failed"},
        {"49-byte name", "tools", Json::array({tool_json(std::string(49, 'a'))}), "failed"},
        {"same name twice", "tools", Json::array({tool_json("a"), tool_json("a")}), "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto order = order_json();
        // Replaces the key where the base order has it, and adds it for images and tools, which
        // the base leaves out.
        order[c.key] = c.value;
        EXPECT_EQ(read_word(order), c.word);
    }
    // Seconds outside 10 to 120 are pulled into that range and not refused: 0 becomes 10, 5000
    // becomes 120, and 45 stays. Negative numbers are the exception, as the table above shows.
    for (const auto& [given, kept] : {std::pair{0, 10}, std::pair{5000, 120}, std::pair{45, 45}}) {
        auto order = order_json();
        order["seconds"] = given;
        EXPECT_EQ(read_order(order, id)->seconds, static_cast<std::uint64_t>(kept));
    }
    auto missing = order_json();
    missing.erase("images");
    EXPECT_TRUE(read_order(missing, id)->images.empty());
}

// Whole strings are compared, so the order of keys counts. Here seq stands before end, which
// alphabetical order would reverse, so Json has to keep keys in the order they were added.
TEST(EngineStepParts, WireBytes) {
    // Empty text drops the text key altogether. The bare number is what the relay posts as a
    // keep-alive.
    EXPECT_EQ(part(1, "").dump(), R"({"seq":1})");
    EXPECT_EQ(part(2, "hi").dump(), R"({"seq":2,"text":"hi"})");
    EXPECT_EQ(end_part(3, "max_tokens", std::nullopt, std::nullopt).dump(), R"({"seq":3,"end":{"stop":"max_tokens"}})");
    EXPECT_EQ(end_part(4, "end_turn", acp::JsonBox{Json{{"input_tokens", 1}, {"output_tokens", 2}}},
                       std::string{"claude-opus-4"})
                  .dump(),
              R"({"seq":4,"end":{"stop":"end_turn","usage":{"input_tokens":1,"output_tokens":2},"model":"claude-opus-4"}})");
    // The blank makes this model name unacceptable. It is left out and the end part still goes, so
    // a bad name costs the report its model and nothing else.
    EXPECT_EQ(end_part(5, "end_turn", std::nullopt, std::string{"bad model"}).dump(),
              R"({"seq":5,"end":{"stop":"end_turn"}})");
    EXPECT_EQ(fail_part(1, "busy", std::nullopt).dump(), R"({"seq":1,"fail":"busy"})");
    EXPECT_EQ(fail_part(6, "quota", std::string{"2026-01-01T00:00:00+00:00"}).dump(),
              R"({"seq":6,"fail":"quota","until":"2026-01-01T00:00:00+00:00"})");
    // The id goes back with the JSON type it came with, 7 as a number here and "x" as a string
    // below, because a JSON-RPC caller matches replies by it.
    EXPECT_EQ(rpc_result(Json(7), Json{{"ok", true}}), R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
    EXPECT_EQ(rpc_error(Json("x"), -32000, "this step has ended"),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"this step has ended"}})");
    // Tool b comes before a to show that the given sequence is kept and not sorted.
    const std::vector<Tool> tools{{"b", "second", Json{{"type", "object"}}}, {"a", "first", Json::object()}};
    EXPECT_EQ(tools_handle(tools).dump(),
              R"([{"name":"b","description":"second","inputSchema":{"type":"object"}},)"
              R"({"name":"a","description":"first","inputSchema":{}}])");
}

TEST(EngineStepParts, FrontNeverSplitsACharacter) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string head, rest;
    };
    // Limits count bytes. In the first row a cut at 2 would fall inside the two-byte character, so
    // it moves back to 1. The euro sign fills bytes 3 to 5 of its text, so a limit of 4 leaves it
    // to the rest and 5 takes it whole.
    const Case cases[] = {
        {"a\xC3\xA9", 2, "a", "\xC3\xA9"},
        {"abc", 5, "abc", ""},
        {"ab\xE2\x82\xAC", 4, "ab", "\xE2\x82\xAC"},
        {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC", ""},
        {"", 3, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The call to front shortens the string it is given and leaves the remainder there, so it
        // works on a copy.
        auto text = c.text;
        EXPECT_EQ(front(text, c.limit), c.head);
        EXPECT_EQ(text, c.rest);
    }
}

TEST(EngineStepCalls, ReplyReading) {
    const auto answer = call_reply(Json::parse(R"({"go":true,"result":{"text":"42"}})"));
    ASSERT_TRUE(answer && std::holds_alternative<CallAnswer::Answer>(*answer));
    EXPECT_EQ(std::get<CallAnswer::Answer>(*answer).text, "42");
    EXPECT_FALSE(std::get<CallAnswer::Answer>(*answer).error);
    const auto error = call_reply(Json::parse(R"({"go":true,"result":{"text":"no","error":true}})"));
    EXPECT_TRUE(std::get<CallAnswer::Answer>(*error).error);
    EXPECT_TRUE(std::holds_alternative<NotYet>(*call_reply(Json::parse(R"({"go":true,"pending":true})"))));
    // None of these may give a value: leave to go on with neither result nor pending, a result
    // beside a false go, a text that is a number, and a bare null, which has no fields to look up.
    for (const auto* failed : {R"({"go":true})", R"({"go":false,"result":{"text":"x"}})",
                               R"({"go":true,"result":{"text":3}})", "null"}) {
        SCOPED_TRACE(failed);
        EXPECT_FALSE(call_reply(Json::parse(failed)));
    }
}

TEST(EngineStepCalls, OnlyTheStepsOwnTools) {
    const std::vector<Tool> tools{{"lookup", "", Json::object()}};
    const auto call = [](Json claude) { return Json{{"_meta", Json{{"claudeCode", std::move(claude)}}}}; };
    struct Case {
        const char* what;
        Json call;
        bool allowed;
    };
    // A tool name has the form mcp__server__tool. When the mcpServer field is present it has to
    // agree with the server in the name; when it is absent the name alone decides. The last row
    // shows that a title equal to an offered tool earns nothing without the meta.
    const Case cases[] = {
        {"named server", call({{"toolName", "mcp__redezidid__lookup"}, {"mcpServer", {{"name", "redezidid"}}}}), true},
        {"server from the name", call({{"toolName", "mcp__redezidid__lookup"}}), true},
        {"a tool not offered", call({{"toolName", "mcp__redezidid__other"}, {"mcpServer", {{"name", "redezidid"}}}}),
         false},
        {"another server", call({{"toolName", "mcp__corvane__lookup"}}), false},
        {"server says one, name another",
         call({{"toolName", "mcp__corvane__lookup"}, {"mcpServer", {{"name", "redezidid"}}}}), false},
        {"engine tool", call({{"toolName", "Bash"}}), false},
        {"no meta", Json{{"title", "lookup"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call_allowed(c.call, tools), c.allowed);
    }
    // The call allowed in the first row is refused once the step offers no tools, so the server
    // name alone does not grant it.
    EXPECT_FALSE(call_allowed(cases[0].call, {}));
}

TEST(EngineStepImages, Limits) {
    const Image png{"image/png", "aGk="};
    // The image capability matters once there is an image to send; an empty list passes without
    // it.
    EXPECT_EQ(image_blocks({}, false)->dump(), "[]");
    EXPECT_EQ(image_blocks({png}, true)->dump(), R"([{"type":"image","mimeType":"image/png","data":"aGk="}])");
    // Works out to 5,242,881 / 3 * 4 + 4 = 6,990,512 characters, which decode to 5,242,884 bytes,
    // 4 more than 5 MiB. The length is a multiple of four and needs no padding, so size is the one
    // thing wrong with it.
    const std::string just_over(5'242'881 / 3 * 4 + 4, 'A');
    struct Case {
        const char* what;
        std::vector<Image> images;
        bool accepts;
    };
    const Case cases[] = {
        {"no image capability", {png}, false},
        {"six images", std::vector<Image>(6, png), true},
        {"svg", {{"image/svg+xml", "aGk="}}, true},
        {"padding missing", {{"image/png", "aGk"}}, true},
        {"not base64", {{"image/png", "a*k="}}, true},
        {"empty", {{"image/png", ""}}, true},
        {"over 5 MiB decoded", {{"image/png", just_over}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(image_blocks(c.images, c.accepts).error(), "unsupported");
    }
}

TEST(EngineStepText, NamesAndPlainText) {
    // An entry that is neither a string nor an object with a name becomes "?", so the result keeps
    // one entry for each one given.
    EXPECT_EQ(names(Json::parse(R"(["a",{"name":"b"},{"id":"c"},3])")), (std::vector<std::string>{"a", "b", "?", "?"}));
    EXPECT_EQ(plain_text("  two\n\twords "), "two words");
    EXPECT_EQ(plain_text(" \t\n"), std::nullopt);
    EXPECT_EQ(plain_text(std::string(100, 'a')), std::string(80, 'a'));
    // The cut at 80 bytes ends on the blank, which is then trimmed, leaving 79. In the next line
    // the two-byte character would end at byte 81, so it is dropped whole.
    EXPECT_EQ(plain_text(std::string(79, 'a') + " b"), std::string(79, 'a'));
    EXPECT_EQ(plain_text(std::string(79, 'a') + "\xC3\xA9"), std::string(79, 'a'));
    EXPECT_EQ(plain_text("a\u00A0b\u2003c"), "a b c");
    EXPECT_EQ(plain_text("x\xDA\ny"), "x\xDA y") << "a broken character does not swallow the line feed";
}

// Gives a start report that a step without tools accepts. Keys in extra replace whole values and
// are not merged, so a row that sets plugins loses the built-in one.
Json init(Json extra = Json::object()) {
    Json message{{"type", "system"},        {"subtype", "init"}, {"skills", Json::array()},
                 {"slash_commands", Json::array()}, {"tools", Json::array()}, {"mcp_servers", Json::array()},
                 {"plugins", Json::array({Json{{"source", "core@builtin"}}})}};
    for (auto& [key, value] : extra.items()) message[key] = value;
    return message;
}

TEST(EngineStepInit, KeepsToTheStep) {
    const std::vector<Tool> tools{{"lookup", "", Json::object()}};
    const Json own_server = Json::array({Json{{"name", "redezidid"}, {"status", "connected"}}});
    const Json own_tools = Json::array({"mcp__redezidid__lookup"});
    struct Case {
        const char* what;
        Json message;
        bool with_tools;
        std::optional<std::string> reason;
    };
    // A report that shows something outside the step gives "boundary", and so does a missing list,
    // which is not taken as empty. When the step has tools, its own server must be there exactly
    // once and connected; pending or absent gives "failed".
    const Case cases[] = {
        {"bare step", init(), false, std::nullopt},
        {"a skill", init({{"skills", Json::array({"x"})}}), false, "boundary"},
        {"no plugins key", [] { auto m = init(); m.erase("plugins"); return m; }(), false, "boundary"},
        {"plugin not built in", init({{"plugins", Json::array({Json{{"source", "x@market"}}})}}), false, "boundary"},
        {"engine tools without step tools", init({{"tools", Json::array({"Bash"})}}), false, "boundary"},
        {"step tools", init({{"tools", own_tools}, {"mcp_servers", own_server}}), true, std::nullopt},
        {"foreign tool", init({{"tools", Json::array({"Read"})}, {"mcp_servers", own_server}}), true, "boundary"},
        {"server twice", init({{"tools", own_tools}, {"mcp_servers", Json::array({own_server[0], own_server[0]})}}),
         true, "boundary"},
        {"server pending",
         init({{"tools", own_tools}, {"mcp_servers", Json::array({Json{{"name", "redezidid"}, {"status", "pending"}}})}}),
         true, "failed"},
        {"no server", init({{"tools", own_tools}}), true, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(init_ok(c.message, c.with_tools ? tools : std::vector<Tool>{}), c.reason);
    }
}

TEST(EngineStepEnd, UsageAndFailures) {
    // Cached input counts as input: 10 + 5 = 15. Without an output count, as in the next check, no
    // usage is given at all.
    EXPECT_EQ(usage_of(Json::parse(R"({"quota":{"token_count":{"inputTokens":10,"cachedInputTokens":5,"outputTokens":7}}})"))
                  ->dump(),
              R"({"input_tokens":15,"output_tokens":7})");
    EXPECT_FALSE(usage_of(Json::parse(R"({"quota":{"token_count":{"inputTokens":10}}})")));
    EXPECT_FALSE(usage_of(Json::object()));

    constexpr std::int64_t now = 1'700'000'000;
    const auto word = [&](const acp::ProtocolError& error) {
        auto outcome = failure(error, now);
        const auto& failed = std::get<Outcome::Failed>(outcome.value);
        return failed.reason + (failed.until ? " until " + *failed.until : "");
    };
    // The number after the bar is a Unix time 3,600 seconds after now, so the text shows one hour
    // past 22:13:20. One second before now, as below, the reason stays "quota" but the until goes.
    EXPECT_EQ(word({.code = -32603, .message = "usage limit reached|1700003600"}),
              "quota until 2023-11-14T23:13:20+00:00");
    EXPECT_EQ(word({.code = -32603, .message = "usage limit reached|1699999999"}), "quota");
    // The message is weighed ahead of the code: a rate limit reported under the sign-in code is
    // still "quota", not "signed_out".
    EXPECT_EQ(word({.code = acp::auth_required, .message = "rate limit"}), "quota");
    EXPECT_EQ(word({.code = acp::auth_required, .message = "Authentication required"}), "signed_out");
    EXPECT_EQ(word(acp::timeout_err("prompt", std::chrono::seconds{5})), "timeout");
    EXPECT_EQ(word({.code = -32603, .message = "boom"}), "failed");
    EXPECT_EQ(reset_of("limit | +1700000100 ", now), 1'700'000'100);
}

TEST(EngineStepMeta, ConfinesTheSessionAndCarriesTheSystemText) {
    const auto meta = step_meta("be brief");
    EXPECT_EQ(meta["systemPrompt"], "be brief");
    // Asks for the raw start report and no other raw message; that report is what init_ok checks.
    EXPECT_EQ(meta["claudeCode"]["emitRawSDKMessages"].dump(), R"([{"type":"system","subtype":"init"}])");
    EXPECT_EQ(meta["claudeCode"]["options"]["disallowedTools"].size(), 56U);
    EXPECT_EQ(meta["claudeCode"]["options"]["tools"].dump(), "[]");
}

TEST(EngineStepSlot, OnePerAccount) {
    auto first = Slot::take("claude-agent", "default");
    ASSERT_TRUE(first);
    EXPECT_FALSE(Slot::take("claude-agent", "default"));
    auto other = Slot::take("claude-agent", "work");
    EXPECT_TRUE(other);
    // Letting go of the slot frees the account. The slot for "work" is still held here, so the two
    // profiles do not block each other.
    first.reset();
    EXPECT_TRUE(Slot::take("claude-agent", "default"));
}

}  // namespace
}  // namespace corvane::agents::engine_step
