// The secret scrubber and the local secrets tool server: released values
// hidden in every text and in streamed chunks that split them, the tool
// server's answers, and the private files on a real file system.
//
// Each test starts from no released values. One test hides a token for the
// whole run (that is the token store's business, tested with it): a token
// no other test writes.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/cut.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::local_secrets {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view secret = "s3cr3t-VALUE-42";

Json chunk(std::string_view kind, std::string_view text) {
    return Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}
std::string text_of(const Json& line) { return line.at("content").at("text").get<std::string>(); }

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ScrubTest : public ::testing::Test {
protected:
    void SetUp() override { released::end_all(); }
    void TearDown() override { released::end_all(); }
};

// A stream's chunks in the engine's order; a step "|" is a turn's end.
struct Step {
    std::string_view kind;  // of the chunk; "|" for a turn's end
    std::string_view text;
};
constexpr std::string_view message = "agent_message_chunk";
constexpr std::string_view thought = "agent_thought_chunk";
constexpr Step turn_end_step{"|", ""};

// What the pump hands on for each step: a chunk's shown text, and at a turn
// end the shown text of each stream that held some, "kind: text" each.
std::vector<std::string> shown(Streams& pump, const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) {
        if (step.kind == "|") {
            std::string ended;
            for (const auto& line : pump.turn_end())
                ended += (ended.empty() ? "" : " + ") + line.at("sessionUpdate").get<std::string>() + ": " + text_of(line);
            out.push_back("| " + ended);
        } else {
            out.push_back(text_of(pump.update(chunk(step.kind, step.text))));
        }
    }
    return out;
}

TEST_F(ScrubTest, WithoutValuesEveryEntryPointGivesItsInputBack) {
    const std::string text = R"({ "a" : 1,  "b":"s3cr3t" })";
    EXPECT_EQ(scrub_json_text(text), text);
    EXPECT_EQ(scrub_json_text("s1", text), text);
    EXPECT_EQ(scrub(text), text);
    EXPECT_EQ(scrub("s1", text), text);
    const Json line = chunk("agent_message_chunk", "no secret here s");
    EXPECT_EQ(scrub_line("s1", "update", line, ChunkText::stored), line);
    Json reply{{"text", "x"}};
    scrub_strings(reply);
    EXPECT_EQ(reply, (Json{{"text", "x"}}));
    Streams pump{"s1"};
    EXPECT_EQ(pump.update(line), line);
    EXPECT_TRUE(pump.turn_end().empty());
}

TEST_F(ScrubTest, ReleasedValuesAreHiddenInEveryText) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", secret);
    state.remember("s1", "s3cr3t-V");  // inside the longer one
    state.remember("s1", R"(pa"ss)");  // short: hidden in s1's output alone
    const auto generation = known_generation();

    EXPECT_EQ(scrub("a s3cr3t-VALUE-42 and s3cr3t-VALUE-42 or s3cr3t-V"),
              "a [secret hidden] and [secret hidden] or [secret hidden]");
    // A member name holding a long value has it hidden too.
    EXPECT_EQ(scrub_json_text(R"({ "s3cr3t-V" : "x",  "n": 1 })"), R"({ "[secret hidden]" : "x",  "n": 1 })");
    EXPECT_EQ(scrub_json_text("s1", R"({"a":["pa\"ss", {"b": "s3cr3t-VALUE-42!"}]})"),
              R"({"a":["[secret hidden]", {"b": "[secret hidden]!"}]})");
    EXPECT_EQ(scrub_json_text("s1", "not json pa\"ss"), "not json [secret hidden]");
    // A writer that left the value's quote unescaped ended the string there.
    EXPECT_EQ(scrub_json_text("s1", R"({"k":"pa"ss","id":"pa\"ss"})"), R"({"k":"[secret hidden]","id":"pa\"ss"})");
    // A line of one message after another: the quote before the next one's
    // bracket ends a string, whatever value holds it, so the strings after
    // it are read in step.
    state.remember("s1", R"(b" )");
    EXPECT_EQ(scrub_json_text("s1", R"("ab" {"s3cr3t-\u0056ALUE-42": 1})"), R"("a[secret hidden]" {"[secret hidden]": 1})");
    // An adapter's error line holds the value in its JSON-escaped form.
    EXPECT_EQ(scrub("s1", R"(error: {"token":"pa\"ss"})"), R"(error: {"token":"[secret hidden]"})");
    EXPECT_EQ(scrub_line("s1", "prompt", Json{{"s3cr3t-V", {"s3cr3t-V", 5}}}, ChunkText::stored),
              (Json{{"[secret hidden]", {"[secret hidden]", 5}}}));
    // Scrubbed text is written as the plain string it holds.
    EXPECT_EQ(Json(scrubbed("a title with s3cr3t-VALUE-42")).dump(), R"("a title with [secret hidden]")");
    // The short value is s1's own.
    EXPECT_EQ(scrub("s2", R"(pa"ss)"), R"(pa"ss)");
    EXPECT_EQ(scrub(R"(pa"ss)"), R"(pa"ss)");

    state.end("s1");
    EXPECT_NE(known_generation(), generation);
    EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
}

// A line that holds no known value leaves as it came, whatever the entry
// point; in one that holds some, only the strings holding them change.
TEST_F(ScrubTest, OnlyTheStringsThatHoldAValueChange) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", secret);  // s3cr3t-VALUE-42
    state.remember("s1", "4242");
    const std::string clean[] = {
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"n": 123456789012345678901234, "x": 1.50, "e": 1e2, "s": "\u00e9\/"}})",
        R"([ "s3cr3t" , -0.0, {"k" :"v\n\u0041"} ])",
        "not json {\"a\": 1.50}",
        "",
        // Lines the strict reader refuses, and escapes of bytes no value holds.
        "\xEF\xBB\xBF  {\"n\" :1e400 ,\"z\":-0,\"a\":\"\\ud800 line\\nbreak \\\"q\\\"\",\"a\":\"\t\"}  x",
        R"(Traceback: ValueError: {"key": "p\u00e4ss\n\\"})",
    };
    for (const auto& line : clean) {
        SCOPED_TRACE(line);
        EXPECT_EQ(scrub_json_text(line), line);
        EXPECT_EQ(scrub_json_text("s1", line), line);
        EXPECT_EQ(scrub(line), line);
        EXPECT_EQ(scrub("s1", line), line);
        Streams pump{"s1"};
        EXPECT_EQ(shown(pump, {{message, line}, turn_end_step}), (std::vector<std::string>{line, "| "}));
    }
    struct Case {
        std::string_view line, out;
    };
    const Case holding[] = {
        {R"({"jsonrpc": "2.0", "id": 1, "params": {"n": 123456789012345678901234, "s": "pin 4242", "e": "\u00e9\/"}})",
         R"({"jsonrpc": "2.0", "id": 1, "params": {"n": 123456789012345678901234, "s": "pin [secret hidden]", "e": "\u00e9\/"}})"},
        // Written with escapes, the value is still found; the string holding
        // it keeps the escapes around it.
        {R"({"a" : "\u00733cr3t-VALUE-42\t\/", "b" : "\/"})", R"({"a" : "[secret hidden]\t\/", "b" : "\/"})"},
        {R"([1.50, "s3cr3t-VAL\u0055E-42", "4242"])", R"([1.50, "[secret hidden]", "[secret hidden]"])"},
        // The top-level identifiers of the message keep their values; a
        // nested one is no identifier.
        {R"({"id": "4242", "method": "m", "params": {"id": "4242"}})",
         R"({"id": "4242", "method": "m", "params": {"id": "[secret hidden]"}})"},
    };
    for (const auto& c : holding) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
    }
}

// Only a whole message has identifiers: a part of one (an update's member
// kept as engine JSON) has every string scrubbed.
TEST_F(ScrubTest, IdentifiersKeepTheirValuesAtTheTopOfAWholeMessageAlone) {
    SecretsState{"/nonexistent"}.remember("s1", secret);
    const Json update{{"sessionUpdate", "usage_update"}, {"_meta", {{"id", secret}, {"turn", secret}}}};
    const Json hidden{{"sessionUpdate", "usage_update"}, {"_meta", {{"id", "[secret hidden]"}, {"turn", "[secret hidden]"}}}};
    EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::streamed), hidden);
    EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::stored), hidden);
    // As the session keeps an update's members.
    Json meta = update.at("_meta");
    scrub_strings("s1", meta);
    EXPECT_EQ(meta, hidden.at("_meta"));
    Json member{{"id", secret}, {"note", secret}};
    scrub_strings(member);
    EXPECT_EQ(member, (Json{{"id", "[secret hidden]"}, {"note", "[secret hidden]"}}));
}

// A top-level identifier keeps a scalar value's short values alone: an
// object or an array under one is text, whichever entry point the message
// goes through.
TEST_F(ScrubTest, AnIdentifierHoldingAnObjectOrAnArrayHasItsStringsScrubbed) {
    SecretsState{"/nonexistent"}.remember("s1", secret);
    SecretsState{"/nonexistent"}.remember("s1", "4242");
    const std::string relayed = R"({"id": {"k": "s3cr3t-VALUE-42"}, "method": ["s3cr3t-VALUE-42", 1], "turn": "4242"})";
    EXPECT_EQ(scrub_json_text("s1", relayed),
              R"({"id": {"k": "[secret hidden]"}, "method": ["[secret hidden]", 1], "turn": "4242"})");
    const Json line{{"id", {{"k", secret}}}, {"method", Json::array({secret, 1})}, {"turn", "4242"}, {"text", secret}};
    const Json hidden{{"id", {{"k", "[secret hidden]"}}},
                      {"method", Json::array({"[secret hidden]", 1})},
                      {"turn", "4242"},
                      {"text", "[secret hidden]"}};
    EXPECT_EQ(scrub_line("s1", "reply", line, ChunkText::stored), hidden);
    EXPECT_EQ(scrub_line("s1", "update", line, ChunkText::streamed), hidden);
    const Json chunk{{"sessionUpdate", "agent_message_chunk"},
               {"toolCallId", Json::array({secret})},
               {"content", {{"type", "text"}, {"text", "as streamed"}}}};
    EXPECT_EQ(scrub_line("s1", "update", chunk, ChunkText::streamed).at("toolCallId"), Json::array({"[secret hidden]"}));
}

// The identifiers the program matches a line by are never rewritten, and
// a value under 8 bytes of one session is no value in another's output.
TEST_F(ScrubTest, AShortValueOfOneSessionLeavesAnothersLinesAndIdentifiersIntact) {
    SecretsState state{"/nonexistent"};
    state.remember("a", "2.0");
    state.remember("a", "a1");
    const std::string relayed = R"({"jsonrpc":"2.0","id":"a1","method":"tools/call","params":{"v":"2.0"}})";
    EXPECT_EQ(scrub_json_text("b", relayed), relayed);
    EXPECT_EQ(scrub_json_text("a", relayed),
              R"({"jsonrpc":"2.0","id":"a1","method":"tools/call","params":{"v":"[secret hidden]"}})");
    const Json reply{{"request", 7}, {"turn", 3}, {"attempt", "a1"}, {"stop_reason", "2.0"}, {"text", "v2.0"}};
    EXPECT_EQ(scrub_line("b", "reply", reply, ChunkText::stored), reply);
    EXPECT_EQ(scrub_line("a", "reply", reply, ChunkText::stored),
              (Json{{"request", 7}, {"turn", 3}, {"attempt", "a1"}, {"stop_reason", "2.0"}, {"text", "v[secret hidden]"}}));
    Streams b{"b"};
    EXPECT_EQ(shown(b, {{message, "version 2.0 of a1"}, turn_end_step}), (std::vector<std::string>{"version 2.0 of a1", "| "}));
}

// Every string is read for what its escapes make of it, whether or not
// the line parses, and so is a quoted stretch of plain text; only the
// strings that hold a value change, keeping the escapes around it.
TEST_F(ScrubTest, EveryStringIsReadForWhatItHoldsWhetherTheLineParsesOrNot) {
    SecretsState state{"/nonexistent"};
    for (const auto* value : {"abcdefgh12", "p\xC3\xA4sswort12", "ab/cd&efgh<i>", "nvalue-long9", "ends-in-\xC3"})
        state.remember("s1", value);
    const std::string deep = std::string(129, '[') + R"("abcd\u0065fgh12")" + std::string(129, ']');
    const std::string deep_hidden = std::string(129, '[') + R"("[secret hidden]")" + std::string(129, ']');
    struct Case {
        std::string_view line, out;
    };
    const Case lines[] = {
        {R"({"a":"\ud800","b":"abcd\u0065fgh12"})", R"({"a":"\ud800","b":"[secret hidden]"})"},
        {R"({"n":1e400,"b":"abcd\u0065fgh12"})", R"({"n":1e400,"b":"[secret hidden]"})"},
        {R"({"a":1,"a":2,"b":"abcd\u0065fgh12"})", R"({"a":1,"a":2,"b":"[secret hidden]"})"},
        {R"({"b":"abcd\u0065fgh12")", R"({"b":"[secret hidden]")"},
        {R"({"b":"abcd\u0065fgh12)", R"({"b":"[secret hidden])"},
        {R"({"a":1}{"b":"abcd\u0065fgh12"})", R"({"a":1}{"b":"[secret hidden]"})"},
        {R"({"b":"ab\u0063defgh12"}   x)", R"({"b":"[secret hidden]"}   x)"},
        {deep, deep_hidden},
        {"{\"a\":\"x\ty\",\"b\":\"abcd\\u0065fgh12\"}", "{\"a\":\"x\ty\",\"b\":\"[secret hidden]\"}"},
        {R"({"x":"p\u00e4sswort12","x":0})", R"({"x":"[secret hidden]","x":0})"},
        {R"({"x":"ab\/cd\u0026efgh\u003ci\u003e","x":0})", R"({"x":"[secret hidden]","x":0})"},
        // The escapes before and after the value keep their bytes.
        {R"({"a":"\/ \ud83d\ude00abcd\u0065fgh12\n\u00e9 \"q\""})", R"({"a":"\/ \ud83d\ude00[secret hidden]\n\u00e9 \"q\""})"},
        {R"(["x\\abcdefgh12\\", "two abcdefgh12 and ab\u0063defgh12"])",
         R"(["x\\[secret hidden]\\", "two [secret hidden] and [secret hidden]"])"},
        // JSON carried in a string: its escapes read twice.
        {R"({"arguments":"{\"token\":\"p\\u00e4sswort12\", \"n\":\"\\u00e9\"}"})",
         R"({"arguments":"{\"token\":\"[secret hidden]\", \"n\":\"\\u00e9\"}"})"},
        // A top-level string is a message too.
        {"\t \"x\\\\abcd\\u0065fgh12\"", "\t \"x\\\\[secret hidden]\""},
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
        EXPECT_EQ(scrub("s1", c.line), c.out);
    }
    // A marker is written once: a short value inside it is not looked for.
    state.remember("s3", "c");
    EXPECT_EQ(scrub("s3", R"(c "abcd\u0065fgh12")"), R"([secret hidden] "[secret hidden]")");
    EXPECT_EQ(scrub_json_text("s3", R"({"k":"c abcd\u0065fgh12", "n": 1})"), R"({"k":"[secret hidden] [secret hidden]", "n": 1})");
    // An escape outside every string is plain text, and a marker's own
    // bytes are not looked at again. In plain text every quote may open a
    // string; in a message, its structure says where they are.
    state.remember("s4", "a");
    state.remember("s5", "r");
    struct Own {
        std::string_view sid, text, plain, message;
    };
    const Own outside[] = {
        {"s4", R"(\u0061)", R"(\u0061)", R"(\u0061)"},
        {"s4", R"({"n": 1} \u0061)", R"({"n": 1} [secret hidden])", R"({"n": 1} \u0061)"},
        {"s5", R"(\u0072)", R"(\u0072)", R"(\u0072)"},
        {"s5", R"(x "\u0072")", R"(x "[secret hidden]")", R"(x "[secret hidden]")"},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scrub(c.sid, c.text), c.plain);
        EXPECT_EQ(scrub_json_text(c.sid, c.text), c.message);
    }
    // A string's text is read as text: values in the strings it quotes are
    // found one by one, and bytes that make a value only across two of
    // them make none.
    state.remember("s6", "\x1C\x1C\"\"\x1C");
    const std::string across = R"({"a":"\u001c\"\\u001c\\u001c\"\"\\u001c\\u001c\\u001c\""})";
    EXPECT_EQ(scrub_json_text("s6", across), across);
    EXPECT_EQ(scrub("s6", across), across);
    // However deep the line, its reading does not nest.
    const std::string open(2'000'000, '[');
    const std::string close(2'000'000, ']');
    EXPECT_TRUE(scrub_json_text("s1", open + R"("abcd\u0065fgh12")" + close) == open + R"("[secret hidden]")" + close);
    // A value ending inside a character written as an escape takes the
    // whole escape; one written as its bytes leaves the bytes no value
    // holds as they were.
    EXPECT_EQ(scrub_json_text("s1", "{\"a\":\"ends-in-\\u00e9!\",\"b\":\"ends-in-\xC3\xA9!\"}"),
              "{\"a\":\"[secret hidden]!\",\"b\":\"[secret hidden]\xA9!\"}");
    // Bytes that make a value only across an escape's edge show it in the
    // line's bytes: a message's string hides them with the whole escape
    // (the string stays one a reader takes), plain text hides the bytes.
    const std::string begun = R"(["\nvalue-long9", "x\u0061bcdefgh1", "\nabcdefgh12"])";
    EXPECT_EQ(scrub_json_text("s1", begun), R"(["[secret hidden]", "x\u0061bcdefgh1", "\n[secret hidden]"])");
    EXPECT_EQ(scrub("s1", begun), R"(["\[secret hidden]", "x\u0061bcdefgh1", "\n[secret hidden]"])");
    // Plain text: an error tail, a traceback, a quote no other closes.
    const Case texts[] = {
        {R"(Traceback: ValueError: {"key": "p\u00e4sswort12"})", R"(Traceback: ValueError: {"key": "[secret hidden]"})"},
        {R"(error {"k":"abcd\u0065fgh12"})", R"(error {"k":"[secret hidden]"})"},
        {R"(it's 5" long: {"key": "p\u00e4sswort12"} and abcdefgh12)", R"(it's 5" long: {"key": "[secret hidden]"} and [secret hidden])"},
        // A string is read from a quote an escape makes, too.
        {R"(got \"abcd\u0065fgh12\" back)", R"(got \"[secret hidden]\" back)"},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub("s1", c.line), c.out);
        EXPECT_EQ(scrub(c.line), c.out);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
        EXPECT_EQ(scrubbed(c.line).text(), c.out);
        // A tool's output in a journal line is such text too.
        const Json update{{"sessionUpdate", "tool_call_update"}, {"content", {{{"type", "text"}, {"text", c.line}}}}};
        const Json hidden{{"sessionUpdate", "tool_call_update"}, {"content", {{{"type", "text"}, {"text", c.out}}}}};
        EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::stored), hidden);
        EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::streamed), hidden);
    }
}

// A name, an identifier or a number holding a long value or a run-wide
// token has it hidden; a session's short value there is kept, as it may
// be a word the program matches by.
// A message's string shows a value in its bytes as they are written too,
// where they are no character of its text: across an escape's edge, in
// the bytes of several escapes, or up to its own quote. The marker takes
// the whole escapes it cuts and leaves the quote, so the line stays one a
// reader takes; a value inside one escape, and a short one in a name, are
// left as they are.
TEST_F(ScrubTest, AStringsWrittenBytesHideAValueWithTheWholeEscapesTheyCut) {
    SecretsState state{"/nonexistent"};
    const std::string backslashes(12, '\\');
    struct Case {
        std::string_view value, line, out;  // the value is s1's own
    };
    const Case cases[] = {
        {"9x", R"({"a":"caf\u00e9xyz"})", R"({"a":"caf[secret hidden]yz"})"},
        {"a\\", R"({"a":"ba\u0067 a\\b"})", R"({"a":"b[secret hidden] [secret hidden]b"})"},
        {"333", R"(["\u00333"])", R"(["[secret hidden]"])"},
        {"\"\\", R"({"a":"\u0067h"})", R"({"a":"[secret hidden]h"})"},
        {"_c\"", R"({"a":"ab_c","b":"_c"})", R"({"a":"ab[secret hidden]","b":"[secret hidden]"})"},
        {"\\", R"({"a":"line\nnext \u00e9"})", R"({"a":"line\nnext \u00e9"})"},
        {"\\", R"(["a\\"])", R"(["a[secret hidden]"])"},
        {"_c\"", R"({"ab_c":1})", R"({"ab_c":1})"},
        // Begun before a string's opening quote: the line is read as it
        // came, its other strings where they stand.
        {" \"_", R"({"t": "_x", "_m": 1, "u": "_"})", R"({"t": "[secret hidden]x", "_m": 1, "u": "[secret hidden]"})"},
        // A value's escaped form matched across the edge of the line's own
        // escape (`\"` of `\\"`) holds no quote the line's reading ends
        // a string with: the line is read as it came.
        {"\" ", R"({"a\\" : 1, "t": "x\" y"})", R"({"a\\" : 1, "t": "x[secret hidden]y"})"},
        // Fourteen backslashes read as seven, and hold twelve.
        {backslashes, R"(["x\\\\\\\\\\\\\\y"])", R"(["x[secret hidden]y"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        state.remember("s1", c.value);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
        state.end("s1");
    }
    // A value across a string's closing quote that the line's structure
    // follows keeps that quote: the strings after it are read where they
    // stand, and the long value escaped in one of them is hidden.
    const Case structure[] = {
        {"a\" ", R"({"k":"xa" ,"n":"abcd\u0065fgh12"})", R"({"k":"x[secret hidden]" ,"n":"[secret hidden]"})"},
        {"a\",", R"({"k":"xa","n":"abcd\u0065fgh12"})", R"({"k":"x[secret hidden]","n":"[secret hidden]"})"},
        {"a\"}", R"([{"k":"xa"},{"n":"abcd\u0065fgh12"}])", R"([{"k":"x[secret hidden]"},{"n":"[secret hidden]"}])"},
        {"a\"]", R"({"k":["xa"],"n":"abcd\u0065fgh12"})", R"({"k":["x[secret hidden]"],"n":"[secret hidden]"})"},
        {"\" ,", R"({"k":"x" ,"n":"abcd\u0065fgh12"})", R"({"k":"x" ,"n":"[secret hidden]"})"},
        // A writer's quote before it is still hidden ahead, up to it.
        {"a\"b\"", R"({"k":"xa"b","n":"abcd\u0065fgh12"})", R"({"k":"x[secret hidden]","n":"[secret hidden]"})"},
        {"a\"b\",", R"({"k":"xa"b","n":"abcd\u0065fgh12"})", R"({"k":"x[secret hidden]","n":"[secret hidden]"})"},
    };
    for (const auto& c : structure) {
        SCOPED_TRACE(c.line);
        state.remember("s1", c.value);
        state.remember("s1", "abcdefgh12");
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
        state.end("s1");
    }
}

// A string's reading stops at an escape no reader takes; a marker that
// takes that escape in leaves none, so a reader of the output reads on
// through the marker: the bytes after it are the rest of that string, read
// for what they decode to.
TEST_F(ScrubTest, AStringReadsOnPastAMarkerThatTookTheEscapeItStoppedAt) {
    SecretsState state{"/nonexistent"};
    // Short values, each its session's own (their escaped forms are long
    // enough to be hidden everywhere, so they are not known).
    state.remember("s1", R"(\-1\-1)");
    state.remember("s2", R"(\x1\x1)");
    state.remember("s3", R"(\ 1\ 1)");
    state.remember("s4", R"(\-ab)");
    struct Case {
        std::string_view sid, text, out;
    };
    const Case cases[] = {
        {"s1", R"("\-1\-1\\-1\\-1)", R"("[secret hidden][secret hidden])"},
        {"s2", R"("\x1\x1\\x1\\x1)", R"("[secret hidden][secret hidden])"},
        {"s3", R"("\ 1\ 1\\ 1\\ 1)", R"("[secret hidden][secret hidden])"},
        {"s4", R"(x "\-ab\u005c-ab" y)", R"(x "[secret hidden][secret hidden]" y)"},
        {"s1", R"({"k":"\-1\-1\\-1\\-1"})", R"({"k":"[secret hidden][secret hidden]"})"},
        // The reading stops again at an escape the marker left: nothing
        // after it is read on.
        {"s1", R"("\-1\-1 \-x \\-1\\-1)", R"("[secret hidden] \-x \\-1\\-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scrub(c.sid, c.text), c.out);
        EXPECT_EQ(scrub_json_text(c.sid, c.text), c.out);
    }
}

// A lone surrogate's escape reads as U+FFFD to one reader and as the three
// bytes of its number to another: a value either reading holds is hidden,
// in a message's string and in plain text.
TEST_F(ScrubTest, ALoneSurrogateIsReadBothWays) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "pass\xEF\xBF\xBDword12");
    state.remember("s1", "mot\xED\xA0\x80" "de-passe");
    struct Case {
        std::string_view line, message, plain;
    };
    const Case cases[] = {
        {R"({"a":"pass\ud800word12","b":"mot\uD800de-passe"})", R"({"a":"[secret hidden]","b":"[secret hidden]"})",
         R"({"a":"[secret hidden]","b":"[secret hidden]"})"},
        {R"(error "pass\udfffword12")", R"(error "[secret hidden]")", R"(error "[secret hidden]")"},
        // A pair is one character, and neither value's.
        {R"(["pass\ud83d\ude00word12"])", R"(["pass\ud83d\ude00word12"])", R"(["pass\ud83d\ude00word12"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.message);
        EXPECT_EQ(scrub("s1", c.line), c.plain);
    }
    // A value that is no whole character is written in JSON as its bytes:
    // U+FFFD, read or written, is no form of it.
    state.remember("s2", "\xC3");
    for (const std::string_view text : {R"(["\udc00"])", "[\"\xEF\xBF\xBD\"]", "x \xEF\xBF\xBD y"}) {
        EXPECT_EQ(scrub_json_text("s2", text), text);
        EXPECT_EQ(scrub("s2", text), text);
    }
    EXPECT_EQ(scrub("s2", "x \xC3 y"), "x [secret hidden] y");
}

// A line that is one number or literal is a message: a session's short
// value in its number is kept, a long one makes it the marker's string.
// Text that only begins like one is plain text.
TEST_F(ScrubTest, ALoneNumberOrLiteralIsAMessage) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "-");
    state.remember("s1", "18");
    state.remember("s1", "nul");
    state.remember("s1", "12345678");
    struct Case {
        std::string_view line, out;
    };
    const Case cases[] = {
        {"-0", "-0"},
        {" 18446744073709551616\t", " 18446744073709551616\t"},
        {"-1.8e+18 ", "-1.8e+18 "},
        {"null", "null"},
        {"\xEF\xBB\xBF 912345678", "\xEF\xBB\xBF \"9[secret hidden]\""},
        {"-0 x", "[secret hidden]0 x"},
        {"18 items", "[secret hidden] items"},
        {"nully", "[secret hidden]ly"},
        {"1.", "1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
    }
}

TEST_F(ScrubTest, NamesIdentifiersAndNumbersHideLongValuesAndKeepShortOnes) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "abcdefgh12");
    state.remember("s1", "12345678");
    state.remember("s1", "zyxwvuts98");
    state.remember("s1", "a1");
    hide("sk-ant-oat01-SECRETSECRET");
    struct Case {
        std::string_view line, out;
    };
    const Case lines[] = {
        {R"({"params":{"env":{"abcdefgh12":"x"}}})", R"({"params":{"env":{"[secret hidden]":"x"}}})"},
        {R"({"jsonrpc":"2.0","id":"abcdefgh12","method":"tools/call"})", R"({"jsonrpc":"2.0","id":"[secret hidden]","method":"tools/call"})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"abcdefgh12"})", R"({"jsonrpc":"2.0","id":1,"method":"[secret hidden]"})"},
        {R"({"sessionId":"abcdefgh12"})", R"({"sessionId":"[secret hidden]"})"},
        {R"({"id":"sk-ant-oat01-SECRETSECRET","method":"a1"})", R"({"id":"[secret hidden]","method":"a1"})"},
        {R"({"pin":12345678, "n": -912345678e0, "m": 1234567})", R"({"pin":"[secret hidden]", "n": "-9[secret hidden]e0", "m": 1234567})"},
        {R"({"a1":"a1","x":{"a1":"a1"}})", R"({"a1":"[secret hidden]","x":{"a1":"[secret hidden]"}})"},
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
    }
    for (const auto* sid : {"s1", "s2"}) {
        SCOPED_TRACE(sid);
        EXPECT_EQ(scrub_json_text(sid, R"({"id":"sk-ant-oat01-SECRETSECRET"})"), R"({"id":"[secret hidden]"})");
        EXPECT_EQ(scrub_line(sid, "reply", Json{{"id", "sk-ant-oat01-SECRETSECRET"}}, ChunkText::stored),
                  (Json{{"id", "[secret hidden]"}}));
    }
    EXPECT_EQ(scrub_json_text(R"({"id":"sk-ant-oat01-SECRETSECRET"})"), R"({"id":"[secret hidden]"})");

    // Parsed JSON, as the sink, the transcript and the session's kept parts take it.
    Json meta = Json::parse(R"({"_meta":{"abcdefgh12":true,"pin":12345678,"a1":"a1"}})");
    scrub_strings("s1", meta);
    EXPECT_EQ(meta, Json::parse(R"({"_meta":{"[secret hidden]":true,"pin":"[secret hidden]","a1":"[secret hidden]"}})"));
    // A string's text is read as text, the strings it quotes included.
    state.remember("s1", "<~0~");
    Json quoting{{"_meta", {{"error", R"(error {"k":"abcd\u0065fgh12"})"}, {"open", R"("\u003c~0~)"}}}};
    scrub_strings("s1", quoting);
    EXPECT_EQ(quoting, (Json{{"_meta", {{"error", R"(error {"k":"[secret hidden]"})"}, {"open", R"("[secret hidden])"}}}}));
    // Two names hidden alike would repeat a member: the first one stays.
    Json twice = Json::parse(R"({"abcdefgh12":1,"zyxwvuts98":2,"k":3})");
    scrub_strings(twice);
    EXPECT_EQ(twice.dump(), R"({"[secret hidden]":1,"k":3})");
    const Json update =
        Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"abcdefgh12","rawInput":{"abcdefgh12":1},"id":"a1"})");
    const Json hidden = Json::parse(
        R"({"sessionUpdate":"tool_call","toolCallId":"[secret hidden]","rawInput":{"[secret hidden]":1},"id":"a1"})");
    EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::streamed), hidden);
    EXPECT_EQ(scrub_line("s1", "update", update, ChunkText::stored), hidden);
    EXPECT_EQ(scrub_line("s1", "reply", Json::parse(R"({"stop_reason":"abcdefgh12","turn":"abcdefgh12","attempt":"abcdefgh12","pin":12345678})"),
                         ChunkText::stored),
              Json::parse(R"({"stop_reason":"[secret hidden]","turn":"[secret hidden]","attempt":"[secret hidden]","pin":"[secret hidden]"})"));
    // A streamed chunk keeps the text its stream let show; its names are hidden.
    const Json live{{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", "as shown abcdefgh12"}, {"abcdefgh12", "a1"}}}};
    EXPECT_EQ(scrub_line("s1", "update", live, ChunkText::streamed),
              (Json{{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", "as shown abcdefgh12"}, {"[secret hidden]", "[secret hidden]"}}}}));
}

TEST_F(ScrubTest, AStreamHoldsWhatMayBeginAValueUntilItsNextChunkOrItsTurnsEnd) {
    SecretsState{"/nonexistent"}.remember("s1", secret);  // s3cr3t-VALUE-42
    SecretsState{"/nonexistent"}.remember("s1", "sk-ant-oat01-ABCDEFGH");
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a value split across two chunks",
         {{message, "key: s3cr3t-VA"}, {message, "LUE-42 done"}},
         {"key: ", "[secret hidden] done"}},
        {"what only looked like its start comes with the next chunk",
         {{message, "then s3c"}, {message, "ond"}},
         {"then ", "s3cond"}},
        {"each stream is its own",
         {{message, "key: s3cr3t-VA"}, {thought, "LUE-42"}, {message, "LUE-42."}},
         {"key: ", "LUE-42", "[secret hidden]."}},
        {"a short start at a turn's end is shown whole",
         {{message, "x s3c"}, turn_end_step, {message, "ond"}},
         {"x ", "| agent_message_chunk: s3c", "ond"}},
        {"and the value it began stays hidden",
         {{message, "x s3c"}, turn_end_step, {message, "r3t-VALUE-42!"}},
         {"x ", "| agent_message_chunk: s3c", "[secret hidden]!"}},
        {"a longer start at a turn's end is the marker, and the rest after each turn's end a marker of its own",
         {{message, "x s3cr3t-V"}, turn_end_step, {message, "AL"}, turn_end_step, {message, "UE-42 and"}},
         {"x ", "| agent_message_chunk: [secret hidden]", "", "| agent_message_chunk: [secret hidden]", "[secret hidden] and"}},
        {"a longer start that was no value",
         {{message, "x s3cr3t-V"}, turn_end_step, {message, "oid"}},
         {"x ", "| agent_message_chunk: [secret hidden]", "oid"}},
        {"a vendor's public prefix alone is no start",
         {{thought, "see sk-ant-oat01-AB"}, turn_end_step, {thought, "C!"}},
         {"see ", "| agent_thought_chunk: sk-ant-oat01-AB", "C!"}},
        {"past it, four bytes are",
         {{message, "see sk-ant-oat01-ABCD"}, {thought, "y s"}, turn_end_step},
         {"see ", "y ", "| agent_message_chunk: [secret hidden] + agent_thought_chunk: s"}},
        {"a whole value at a chunk's end is not held",
         {{message, "got s3cr3t-VALUE-42"}},
         {"got [secret hidden]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streams pump{"s1"};
        EXPECT_EQ(shown(pump, c.steps), c.shown);
    }
}

// At a turn's end the bytes before a value found in the held text are
// shown whole when they cannot begin one, then the marker; the rest of the
// value they may begin is hidden when the stream goes on, under a marker of
// its own.
TEST_F(ScrubTest, ATurnsEndShowsTheBytesBeforeAHeldValue) {
    SecretsState state{"/nonexistent"};
    for (const auto* value : {"Q42abcdefgh", "42", "sk-ant-oat01-42XYZWVU"}) state.remember("s1", value);
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a short start holding a value", {{message, "note Q42"}, turn_end_step}, {"note ", "| agent_message_chunk: Q[secret hidden]"}},
        {"and the longer value it begins",
         {{message, "note Q42"}, turn_end_step, {message, "abcdefgh!"}},
         {"note ", "| agent_message_chunk: Q[secret hidden]", "[secret hidden]!"}},
        {"or no longer value", {{message, "note Q42"}, turn_end_step, {message, "x"}}, {"note ", "| agent_message_chunk: Q[secret hidden]", "x"}},
        {"a value right after a vendor's prefix",
         {{message, "see sk-ant-oat01-42"}, turn_end_step, {message, "."}},
         {"see ", "| agent_message_chunk: sk-ant-oat01-[secret hidden]", "."}},
        {"two turn ends", {{message, "Q42"}, turn_end_step, turn_end_step, {message, "abcdefgh"}}, {"", "| agent_message_chunk: Q[secret hidden]", "| ", "[secret hidden]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Streams pump{"s1"};
        EXPECT_EQ(shown(pump, c.steps), c.shown);
    }
}

// Bytes a chunk held only to keep a character whole are final once a turn's
// end shows them: a value added after it that they make up shows no
// marker for bytes already shown.
TEST_F(ScrubTest, BytesATurnsEndShowedWholeStayShownWhenTheValuesChange) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "\xA9\xC3!");
    Streams pump{"s1"};
    EXPECT_EQ(shown(pump, {{message, "\xC3\xA9\xC3\xA9"}, turn_end_step}),
              (std::vector<std::string>{"\xC3\xA9", "| agent_message_chunk: \xC3\xA9"}));
    state.remember("s1", "\xC3\xA9");
    EXPECT_EQ(shown(pump, {turn_end_step, {message, " \xC3\xA9!"}, turn_end_step}),
              (std::vector<std::string>{"| ", " [secret hidden]!", "| "}));
}

// A value found inside the start of a longer one is handled once, however
// often: a long value whose start repeats a short one many times neither
// nests the scan nor goes over the text again for each.
TEST_F(ScrubTest, AValueRepeatedInsideALongerOnesStartIsScannedOnce) {
    constexpr std::size_t repeats = 100'000;
    std::string start;
    for (std::size_t i = 0; i < repeats; ++i) start += "ab";
    SecretsState state{"/nonexistent"};
    state.remember("s1", start + "Z");
    state.remember("s1", "ab");
    std::string hidden;
    for (std::size_t i = 0; i < repeats; ++i) hidden += "[secret hidden]";
    // Compared whole, not printed: the texts are megabytes.
    EXPECT_TRUE(scrub("s1", start + "?") == hidden + "?");
    EXPECT_EQ(scrub("s1", start + "Z?"), "[secret hidden]?");
    Streams pump{"s1"};
    std::string streamed;
    const std::string text = start + "?";
    for (std::size_t at = 0; at < text.size(); at += 4096) streamed += text_of(pump.update(chunk(message, text.substr(at, 4096))));
    for (const auto& line : pump.turn_end()) streamed += text_of(line);
    EXPECT_TRUE(streamed == hidden + "?");
}

// Another session's value does not make this session's last byte a start.
TEST_F(ScrubTest, ALastChunkEndingInTheFirstByteOfAnotherSessionsValueShowsWhole) {
    SecretsState{"/nonexistent"}.remember("a", "g1t-T0KEN-0042");
    Streams b{"b"};
    EXPECT_EQ(shown(b, {{message, "see the log"}, turn_end_step, {message, "Hello"}, turn_end_step}),
              (std::vector<std::string>{"see the lo", "| agent_message_chunk: g", "Hello", "| "}));
}

// A turn that ends without a drain (sign-in required journals its end
// before the pump has run) leaves the stream as it was; a drain's turn end
// (the engine's own turn, whose stream goes on) shows the held start as the
// marker and hides the rest when it comes, under a marker of its own: the
// one the turn's end printed stands for no byte after it.
TEST_F(ScrubTest, AValueSplitAcrossATurnsEndShowsNeitherHalf) {
    SecretsState{"/nonexistent"}.remember("s1", secret);
    Streams after_fail_auth{"s1"};
    EXPECT_EQ(shown(after_fail_auth, {{message, "key: s3cr3t-VA"}, {message, "LUE-42 done"}}),
              (std::vector<std::string>{"key: ", "[secret hidden] done"}));
    Streams own_turn{"s1"};
    EXPECT_EQ(shown(own_turn, {{message, "key: s3cr3t-VA"}, turn_end_step, {message, "LUE-42 done"}}),
              (std::vector<std::string>{"key: ", "| agent_message_chunk: [secret hidden]", "[secret hidden] done"}));
}

// A turn's end shows what it holds and passes it: a marker it printed
// stands for no later byte. Within a turn, overlapping values share one
// marker; a value that goes on past a turn's end, from bytes it showed
// whole or from under its marker, hides the bytes after it under a new
// marker where they stand. No byte is lost or shown twice, and every byte
// inside a value is hidden but those a turn's end showed of a start too
// short to tell.
TEST_F(ScrubTest, ATurnsEndPassesWhatItShowed) {
    struct Case {
        std::string name;
        std::vector<std::string_view> values;
        std::vector<Step> steps;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a run of values each beginning inside the last, across turn ends",
         {"aa", "aaaaaa"},
         {{message, "aa"}, {message, "a"}, {message, "a"}, {message, "aaaa"}, {message, "aaa"}, turn_end_step,
          {message, "aaaa"}, turn_end_step, {message, "a"}, {message, "aaa"}, turn_end_step, {message, "aa"},
          {message, "aa"}, {message, "a"}, turn_end_step},
         {"[secret hidden]", "", "", "", "", "| ", "[secret hidden]", "| ", "[secret hidden]", "", "| ", "[secret hidden]", "", "", "| "}},
        {"a value beginning in a byte shown whole, and the rest of one whose start a turn's end hid",
         {"aa", "aabb"},
         {{message, "a"}, turn_end_step, {message, "a"}, {message, "a"}, turn_end_step, {message, "b"}, {message, "b"},
          turn_end_step},
         {"", "| agent_message_chunk: a", "[secret hidden]", "", "| ", "", "[secret hidden]", "| "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        released::end_all();
        SecretsState state{"/nonexistent"};
        for (const auto value : c.values) state.remember("s1", value);
        Streams pump{"s1"};
        EXPECT_EQ(shown(pump, c.steps), c.shown);
    }
}

// Bytes a chunk holds back to keep a character whole, before a byte that
// may begin a value, are judged with the values known when they show.
TEST_F(ScrubTest, AStreamWaitingForACharactersEndJudgesItWithTheValuesItShowsWith) {
    struct Case {
        std::string name;
        std::function<void(SecretsState&)> change;
        bool turn_end_first;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a value the waiting bytes make up, joined by the value they begin",
         [](SecretsState& state) { state.remember("s1", "\xC3\xA9"); },
         false,
         {"x", "[secret hidden]!"}},
        {"the values forgotten", [](SecretsState& state) { state.end("s1"); }, false, {"x", "\xC3\xA9zzzzzzzz!"}},
        {"bytes a turn's end showed stay shown",
         [](SecretsState& state) { state.remember("s1", "\xC3\xA9"); },
         true,
         {"x", "| agent_message_chunk: \xC3\xA9zz", "[secret hidden]!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        released::end_all();
        SecretsState state{"/nonexistent"};
        state.remember("s1", "\xA9zzzzzzzz");
        Streams pump{"s1"};
        std::vector<Step> before{{message, "x\xC3\xA9zz"}};
        if (c.turn_end_first) before.push_back(turn_end_step);
        auto out = shown(pump, before);
        c.change(state);
        const auto after = shown(pump, {{message, "zzzzzz!"}});
        out.insert(out.end(), after.begin(), after.end());
        EXPECT_EQ(out, c.shown);
    }
}

// Text cut to a limit shows no part of a value the whole text hides: the
// cut is taken from the scrubbed text, and a text whose rest was never
// read ends as at a turn's end.
TEST_F(ScrubTest, ACutShowsNoPartOfAValue) {
    const std::string token = "sk-ant-oat01-" + std::string(95, 'Q');
    SecretsState state{"/nonexistent"};
    state.remember("s1", token);
    state.remember("s1", secret);
    EXPECT_EQ(scrub_then_cut(std::string(163, 'm') + " " + token + " and more", 179), std::string(163, 'm') + " [secret hidden]");
    EXPECT_EQ(scrub_then_cut(std::string(190, 'm') + " " + token, 200), std::string(190, 'm') + " [secret h");
    EXPECT_EQ(scrub_then_cut("s1", "caf\xC3\xA9 s3cr3t-VALUE-42", 4), "caf\xC3\xA9");
    struct Case {
        std::string kept, shown;
    };
    const Case cases[] = {
        {"Bearer " + token.substr(0, 37), "Bearer [secret hidden]"},
        {"Bearer " + token.substr(0, 15), "Bearer " + token.substr(0, 15)},
        {"s3cr3t-VALUE-42 then " + token.substr(0, 20), "[secret hidden] then [secret hidden]"},
        {"s3cr3t-VALUE-4", "[secret hidden]"},
        {"all clear", "all clear"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EQ(scrub_cut_off(c.kept), c.shown);
    }
}

// A value added while a stream holds text is looked for in what it holds;
// one forgotten no longer holds it.
TEST_F(ScrubTest, AStreamScansWhatItHoldsAgainWhenTheValuesChange) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "zz-long-value-1");
    Streams pump{"s1"};
    EXPECT_EQ(text_of(pump.update(chunk(message, "a zz-l"))), "a ");
    state.remember("s1", "zz-lo");
    EXPECT_EQ(text_of(pump.update(chunk(message, "!"))), "zz-l!");
    // The short value inside the longer one's start is hidden at once; the
    // rest waits for the longer one, and shows once it is forgotten.
    EXPECT_EQ(text_of(pump.update(chunk(message, "see zz-long-v"))), "see [secret hidden]");
    state.end("s1");
    EXPECT_EQ(text_of(pump.update(chunk(message, "alue-1"))), "ng-value-1");
}

TEST_F(ScrubTest, AValueOneSessionFetchedIsHiddenInAnotherSessionsOutput) {
    SecretsState{"/nonexistent"}.remember("a", secret);
    EXPECT_EQ(scrub("b printed s3cr3t-VALUE-42"), "b printed [secret hidden]");
    EXPECT_EQ(scrub_line("b", "update", Json{{"sessionUpdate", "tool_call_update"}, {"out", "s3cr3t-VALUE-42"}},
                         ChunkText::streamed),
              (Json{{"sessionUpdate", "tool_call_update"}, {"out", "[secret hidden]"}}));
    Streams b{"b"};
    EXPECT_EQ(shown(b, {{message, "b: s3cr3t-VA"}, {message, "LUE-42."}}),
              (std::vector<std::string>{"b: ", "[secret hidden]."}));
    // A live chunk's text is as its stream let it show: scrubbed again,
    // a value that joins the marker would be hidden twice.
    SecretsState{"/nonexistent"}.remember("b", "en]x");
    const Json live = chunk(message, "[secret hidden]x");
    EXPECT_EQ(scrub_line("b", "update", live, ChunkText::streamed), live);
    EXPECT_EQ(scrub_line("b", "update", live, ChunkText::stored), chunk(message, "[secret hidd[secret hidden]"));
}

// A session's output still on its way when its grant ends is scrubbed with
// its values, a stream split across the end included; the last hold of the
// session forgets them, whichever end came. A grant given after the end
// keeps its own values.
TEST_F(ScrubTest, ValuesOutliveTheGrantUntilTheSessionsLastHoldGoes) {
    SecretsState state{"/nonexistent"};
    const std::function<void()> ends[] = {[&] { state.end("s1"); }, [&] { static_cast<void>(state.end_all()); }};
    for (const auto& end : ends) {
        state.remember("s1", secret);
        std::optional<OutputHold> pump{std::in_place, "s1"};
        std::optional<OutputHold> turn{std::in_place, "s1"};
        Streams streams{"s1"};
        EXPECT_EQ(text_of(streams.update(chunk(message, "key: s3cr3t-VA"))), "key: ");
        end();
        EXPECT_EQ(text_of(streams.update(chunk(message, "LUE-42 done"))), "[secret hidden] done");
        OutputHold moved{std::move(*pump)};
        pump.reset();
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "[secret hidden]");
        state.remember("s1", "n3w-grant-VALUE");
        turn.reset();
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "[secret hidden]");
        {
            const OutputHold last{std::move(moved)};
        }
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
        EXPECT_EQ(scrub("n3w-grant-VALUE"), "[secret hidden]");
        state.end("s1");
        EXPECT_EQ(scrub("n3w-grant-VALUE"), "n3w-grant-VALUE");
    }
    // A session that ended with no hold left forgets at once; a later hold
    // of it keeps nothing.
    state.remember("s1", secret);
    state.end("s1");
    const OutputHold late{"s1"};
    EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
}

// Kept text of a session hides its short values as its stream does, and
// again when they change after it was made; text of no session, or of
// another, knows only the values every session shares.
TEST_F(ScrubTest, KeptTextOfASessionHidesItsOwnShortValues) {
    SecretsState state{"/nonexistent"};
    const auto made_before = scrubbed("a", "the pin is 4242");
    const auto before = known_generation();
    state.remember("a", "4242");
    EXPECT_NE(known_generation(), before);
    EXPECT_EQ(scrubbed("a", "the pin is 4242").text(), "the pin is [secret hidden]");
    EXPECT_EQ(made_before.text(), "the pin is [secret hidden]");
    EXPECT_EQ(Json(made_before).dump(), R"("the pin is [secret hidden]")");
    EXPECT_EQ(scrubbed("the pin is 4242").text(), "the pin is 4242");
    EXPECT_EQ(scrubbed("b", "the pin is 4242").text(), "the pin is 4242");

    // Held output keeps the value past its grant's end; the last hold
    // forgets it, and text made since shows it again.
    std::optional<OutputHold> hold{std::in_place, "a"};
    state.end("a");
    EXPECT_EQ(scrubbed("a", "pin 4242").text(), "pin [secret hidden]");
    const auto held = known_generation();
    hold.reset();
    EXPECT_NE(known_generation(), held);
    EXPECT_EQ(scrubbed("a", "pin 4242").text(), "pin 4242");
}

// Every byte of a value is hidden: values that overlap are one marker (a
// value beginning inside a marker extends it to its end), values side by
// side a marker each. Lengths are bytes, and a chunk's text stays whole
// characters.
TEST_F(ScrubTest, ValuesAreReplacedInOnePassOverlappingOnesUnderOneMarker) {
    SecretsState state{"/nonexistent"};
    for (const auto* value : {"abcdefgh", "bcdefghijk", "abcdefghXY", "\xC3\xA9t\xC3\xA9-caf\xC3\xA9s", "AAAAAAAA11111111",
                              "11111111BBBBBBBB", "jklmnopq"})
        state.remember("s1", value);
    struct Case {
        std::string_view text, out;
    };
    const Case cases[] = {
        {"abcdefghijk", "[secret hidden]"},
        {"AAAAAAAA11111111BBBBBBBB", "[secret hidden]"},
        {"<AAAAAAAA11111111BBBBBBBB>", "<[secret hidden]>"},
        {"abcdefghijklmnopq!", "[secret hidden]!"},
        {"AAAAAAAA1111111111111111BBBBBBBB", "[secret hidden][secret hidden]"},
        {"xabcdefghXYz", "x[secret hidden]z"},
        {"abcdefgabcdefgh", "abcdefg[secret hidden]"},
        {"bcdefghijkabcdefgh", "[secret hidden][secret hidden]"},
        {"caf\xC3\xA9t\xC3\xA9-caf\xC3\xA9s!", "caf[secret hidden]!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scrub("s1", c.text), c.out);
        Streams pump{"s1"};
        std::string streamed;
        for (const char byte : c.text) streamed += text_of(pump.update(chunk(message, std::string(1, byte))));
        for (const auto& line : pump.turn_end()) streamed += text_of(line);
        EXPECT_EQ(streamed, c.out);
    }
    Streams pump{"s1"};
    EXPECT_EQ(text_of(pump.update(chunk(message, "caf\xC3\xA9t\xC3\xA9-c"))), "caf");
    // A value's escaped form is its JSON string without those two quotes
    // alone: one that begins or ends with a quote leaves a backslash
    // standing by itself as it is. A short value's form long enough to be
    // hidden everywhere is its session's alone, as the value is.
    state.remember("s7", "\"");
    state.remember("s8", "a\"");
    state.remember("s9", "\\_\"_kb");
    const std::pair<const char*, std::string_view> forms[] = {
        {"s7", "a\\6 \\\" \""}, {"s8", "a\\ a\\\" a\""}, {"s1", "\\\\_\\\"_kb"}};
    const std::string_view hidden_forms[] = {
        "a\\6 [secret hidden] [secret hidden]", "a\\ [secret hidden] [secret hidden]", "\\\\_\\\"_kb"};
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(forms[i].second);
        EXPECT_EQ(scrub(forms[i].first, forms[i].second), hidden_forms[i]);
        Streams own{forms[i].first};
        std::string streamed = text_of(own.update(chunk(message, std::string{forms[i].second})));
        for (const auto& line : own.turn_end()) streamed += text_of(line);
        EXPECT_EQ(streamed, hidden_forms[i]);
    }
    // Long texts are looked at sixteen bytes at a time: a value found
    // wherever it begins, the block's last byte and the text's included.
    for (std::size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        EXPECT_EQ(scrub(std::string(at, 'x') + "abcdefgh" + std::string(at % 3, 'y')),
                  std::string(at, 'x') + "[secret hidden]" + std::string(at % 3, 'y'));
        EXPECT_EQ(scrub(std::string(at, 'x') + "a"), std::string(at, 'x') + "a");
    }
}

// What a text costs, counted in the bytes its scans and string walks look
// at, grows as the text does on every path, whatever the text repeats:
// escaped quotes beside escapes of a value's bytes (JSON carried in a
// string, quoted in plain text), or continuation bytes before a value that
// begins with one.
TEST_F(ScrubTest, EveryPathLooksAtEachByteABoundedNumberOfTimes) {
    SecretsState state{"/nonexistent"};
    for (const auto* value : {"abcdefgh12", "abc/defgh12", "\x80Zabcdefgh"}) state.remember("s1", value);
    struct Grown {
        std::string_view name, head, piece, tail;
    };
    const Grown texts[] = {
        {"JSON quoted in plain text", "abcdefgh12 x \"", R"({\"k\":\"v\u0061\"} )", "\""},
        {"escaped values", "x \"", R"({\"a\":\"abcd\\u0065fgh12\"})", ""},
        {"escaped slashes", "abc/defgh12 x \"", R"({\"url\":\"http:\/\/host\/p\"} )", "\""},
        {"continuation bytes", "\x80Zabcdefgh", "\x81", "\x80Zabcdefgh"},
    };
    struct Path {
        std::string_view name;
        std::function<void(const std::string&)> run;
    };
    const Path paths[] = {
        {"scrub", [](const std::string& text) { static_cast<void>(scrub("s1", text)); }},
        {"scrub_line", [](const std::string& text) {
             static_cast<void>(scrub_line("s1", "update", Json{{"sessionUpdate", "tool_call_update"}, {"rawOutput", text}}, ChunkText::stored));
         }},
        {"scrub_json_text", [](const std::string& text) { static_cast<void>(scrub_json_text("s1", Json{{"text", text}}.dump(-1, ' ', false, Json::error_handler_t::replace))); }},
        {"a stream's chunk", [](const std::string& text) {
             Streams pump{"s1"};
             static_cast<void>(pump.update(chunk(message, text)));
             static_cast<void>(pump.turn_end());
         }},
    };
    const auto cost = [](const Grown& grown, const Path& path, std::size_t size) {
        std::string text{grown.head};
        while (text.size() + grown.piece.size() + grown.tail.size() <= size) text += grown.piece;
        text += grown.tail;
        const auto before = bytes_looked_at();
        path.run(text);
        return static_cast<double>(bytes_looked_at() - before) / static_cast<double>(text.size());
    };
    for (const auto& grown : texts) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string{grown.name} + " through " + std::string{path.name});
            const double small = cost(grown, path, 8 * 1024);
            const double large = cost(grown, path, 32 * 1024);
            // Per byte of text: the same, give or take the head and tail.
            EXPECT_LE(large, small * 1.2 + 0.1);
        }
    }
}

// A text cut where it came from shows no start of a value in any reading
// of what it kept: in its bytes, or in what a string running to the cut
// decodes to.
TEST_F(ScrubTest, ACutStopsWhereAnyReadingOfWhatItKeptBeginsAValue) {
    const std::string token = "sk-ant-oat01-" + std::string(95, 'Q');
    SecretsState state{"/nonexistent"};
    state.remember("s1", token);
    state.remember("s1", "abcdefghijklmnop");
    const std::string head = "Bearer " + std::string(8125, 'x') + R"({"k":")";
    struct Case {
        std::string kept, shown;
    };
    const Case cases[] = {
        {head + R"(\u0073k-ant-oat01-)" + std::string(36, 'Q'), head + "[secret hidden]"},
        {R"(x "abcd\u0065fghijklm)", R"(x "[secret hidden])"},
        {R"(x "abcd\u0065fghijklm\u00)", R"(x "[secret hidden])"},
        {R"(x "{\"t\":\"abcd\\u0065fghijklm)", R"(x "{\"t\":\"[secret hidden])"},
        {R"(x 'abcd\u0065fghijklm)", R"(x '[secret hidden])"},
        {R"(x "abcd\u0065fghijklm" and "abc)", R"(x "abcd\u0065fghijklm" and "abc)"},
        // An escape the cut made short reads as nothing, at the level of the
        // text or one its escapes make: the string ends before it.
        {R"(x 'abcdefgh\u00)", R"(x '[secret hidden])"},
        {R"(x "{\"t\":\"abcdefgh\\u00)", R"(x "{\"t\":\"[secret hidden])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EQ(scrub_cut_off(c.kept), c.shown);
    }
}

// Where a string's escapes make more escapes, the text they make is read
// again, as deep as the text goes: an escape of a backslash makes the
// escape after it.
TEST_F(ScrubTest, AValueIsReadAtEveryLevelItsEscapesMake) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "abcdefgh12");
    state.remember("s1", "abc/defgh12");
    struct Case {
        std::string_view line, out;
    };
    const Case lines[] = {
        {R"({"a":"\"abcd\u005cu0065fgh12\""})", R"({"a":"\"[secret hidden]\""})"},
        {R"({"a":"{\"b\":\"abcd\u005Cu0065fgh12\"}"})", R"({"a":"{\"b\":\"[secret hidden]\"}"})"},
        {R"({"a":"{\"b\":\"abc\u005c/defgh12\"}"})", R"({"a":"{\"b\":\"[secret hidden]\"}"})"},
        {R"({"a":"{\"b\":\"{\\\"c\\\":\\\"abcd\\\u005cu0065fgh12\\\"}\"}"})",
         R"({"a":"{\"b\":\"{\\\"c\\\":\\\"[secret hidden]\\\"}\"}"})"},
        {R"({"a":"{\"b\":\"abcd\\\u00750065fgh12\"}"})", R"({"a":"{\"b\":\"[secret hidden]\"}"})"},
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text("s1", c.line), c.out);
        EXPECT_EQ(scrub("s1", c.line), c.out);
    }
    EXPECT_EQ(scrub("s1", R"(error: "{\"b\":\"abcd\u005cu0065fgh12\"}")"), R"(error: "{\"b\":\"[secret hidden]\"}")");
}

// A value that begins or ends with a quote which the line's structure would
// read as a string's end or start (a writer that pasted it unescaped) is
// hidden, and the structure around it stays.
TEST_F(ScrubTest, AValueAQuoteOfTheLinesStructureBoundsIsHidden) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "\"abcdefgh");
    state.remember("s2", "\"hunter2!xyz");
    state.remember("s3", "abcdefgh\"");
    // A short value the marker's own bytes hold: the marker is not read again.
    state.remember("s4", "\"abcdefgh");
    state.remember("s4", "e");
    struct Case {
        std::string_view sid, line, out;
    };
    const Case lines[] = {
        {"s1", R"({"a":""abcdefgh"})", R"({"a":"[secret hidden]"})"},
        {"s1", R"([""abcdefgh"])", R"(["[secret hidden]"])"},
        {"s1", R"({"a":"x","b":"abcdefgh"})", R"({"a":"x","b":"[secret hidden]"})"},
        {"s2", R"({"params":{"password":""hunter2!xyz"}})", R"({"params":{"password":"[secret hidden]"}})"},
        {"s2", R"({"command":"login --password "hunter2!xyz --quiet"})", R"({"command":"login --password [secret hidden] --quiet"})"},
        {"s3", R"({"a":1,abcdefgh"b":2})", R"({"a":1,[secret hidden]"b":2})"},
        {"s3", R"({"a":"xabcdefgh","b":1})", R"({"a":"x[secret hidden]","b":1})"},
        {"s4", R"({"a":""abcdefgh", "b":"x"})", R"({"a":"[secret hidden]", "b":"x"})"},
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_json_text(c.sid, c.line), c.out);
    }
}

// Plain text quotes strings in single quotes as often as in double ones
// (a language's repr of a failure), with the same escapes inside.
TEST_F(ScrubTest, PlainTextIsReadInEveryQuotedStretchWhateverItsQuote) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", "abcdefgh12");
    struct Case {
        std::string_view text, out;
    };
    const Case cases[] = {
        {R"(KeyError: 'abcd\u0065fgh12')", R"(KeyError: '[secret hidden]')"},
        {R"({'args': '{"token": "abcd\\u0065fgh12"}'})", R"({'args': '{"token": "[secret hidden]"}'})"},
        {R"(it's 'it\'s abcd\u0065fgh12' now)", R"(it's 'it\'s [secret hidden]' now)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scrub("s1", c.text), c.out);
    }
}

// A number that holds a value is no number any more: it becomes a string
// of its text with every value of its session hidden, whether the line
// parses or not.
TEST_F(ScrubTest, ANumberHoldingAValueBecomesAStringWithEveryValueHidden) {
    SecretsState state{"/nonexistent"};
    state.remember("c", "113");
    state.remember("c", "11111111");
    EXPECT_EQ(scrub_json_text("c", R"({"n":{"content":111111113,"request":null,"request":1}})"),
              R"({"n":{"content":"[secret hidden]","request":null,"request":1}})");
    EXPECT_EQ(scrub_json_text("c", R"({"n":{"content":111111113},"m":113})"), R"({"n":{"content":"[secret hidden]"},"m":113})");
    Json parsed = Json::parse(R"({"n":{"content":111111113},"m":113})");
    scrub_strings("c", parsed);
    EXPECT_EQ(parsed, Json::parse(R"({"n":{"content":"[secret hidden]"},"m":113})"));
    EXPECT_EQ(scrub_line("c", "reply", Json::parse(R"({"n":{"content":111111113}})"), ChunkText::stored),
              Json::parse(R"({"n":{"content":"[secret hidden]"}})"));
}

// ---- the tool server

class RecordingRelease final : public Release {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>> release(std::string sid,
                                                                           std::string name) override {
        asked.emplace_back(sid + "/" + name);
        co_return answer;
    }
    std::expected<std::string, std::string> answer = std::string{secret};
    std::vector<std::string> asked;
};

class ToolsTest : public ScrubTest {
protected:
    std::optional<Json> call(const std::string& line, const std::string& sid = "sess-1") {
        auto answered = support::run_task(runtime, handle(line, sid, state, release));
        if (!answered) return std::nullopt;
        return Json::parse(*answered);
    }
    Json tool(const std::string& tool, const std::string& name, const std::string& sid = "sess-1") {
        const Json request{{"jsonrpc", "2.0"},
                           {"id", 7},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", {{"name", name}}}}}};
        auto answer = call(request.dump(), sid);
        EXPECT_TRUE(answer);
        const auto& result = answer->at("result");
        auto payload = Json::parse(result.at("content").at(0).at("text").get<std::string>());
        payload["isError"] = result.at("isError");
        return payload;
    }

    rt::Runtime runtime;
    support::TempDir data{"corvane-secrets"};
    std::filesystem::path root = data / "agents" / "secrets";
    SecretsState state{root};
    RecordingRelease release;
};

TEST_F(ToolsTest, RequestsAreAnsweredByTheRules) {
    EXPECT_EQ(call("nonsense")->dump(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
    EXPECT_FALSE(call(R"({"method":"ping"})"));
    EXPECT_FALSE(call(R"({"id":1,"method":"notifications/initialized"})"));
    EXPECT_FALSE(call("[1,2]"));
    EXPECT_EQ(call("  {\"id\":\"a\",\"method\":\"ping\"}  ")->dump(), R"({"jsonrpc":"2.0","id":"a","result":{}})");
    EXPECT_EQ(call(R"({"id":2,"method":"initialize"})")->at("result").at("protocolVersion"), "2025-06-18");
    const auto initialized = call(R"({"id":2,"method":"initialize","params":{"protocolVersion":"x-1"}})");
    EXPECT_EQ(initialized->at("result").at("protocolVersion"), "x-1");
    EXPECT_EQ(initialized->at("result").at("serverInfo").at("name"), "ruzazered_ivizuvu");
    const auto listed = call(R"({"id":3,"method":"tools/list"})")->at("result").at("tools");
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("name"), "fetch_secret");
    EXPECT_EQ(listed[1].at("inputSchema").dump(),
              R"({"type":"object","properties":{"name":{"type":"string","description":"The secret's name, as list_secrets shows it."}},"required":["name"],"additionalProperties":false})");
    EXPECT_EQ(call(R"({"id":4,"method":"tools/call","params":{"name":"other"}})")->at("error").at("code"), -32602);
    EXPECT_EQ(call(R"({"id":5,"method":"resources/list"})")->at("error").dump(),
              R"({"code":-32601,"message":"method not found"})");
    EXPECT_TRUE(release.asked.empty());
}

TEST_F(ToolsTest, BadNamesAreRefusedWithoutAskingThePlatform) {
    for (const auto& name : std::vector<std::string>{"abc", "1A", "CORVANE_X", "VORN_KEY", std::string(65, 'A'), ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool("fetch_secret", name), (Json{{"error", "invalid_name"}, {"isError", true}}));
    }
    EXPECT_EQ(tool("fetch_secret", "KEY", ".hidden"), (Json{{"error", "invalid_name"}, {"isError", true}}));
    EXPECT_EQ(tool("forget_secret", "k"), (Json{{"error", "invalid_name"}, {"isError", true}}));
    EXPECT_TRUE(release.asked.empty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(ToolsTest, AFetchedSecretIsAPrivateFileAnsweredByPathAndSize) {
    release.answer = std::string(16'384, 'v');
    EXPECT_EQ(tool("fetch_secret", "API_KEY_2"),
              (Json{{"path", (root / "sess-1" / "API_KEY_2").string()}, {"bytes", 16'384}, {"isError", false}}));
    EXPECT_EQ(release.asked, std::vector<std::string>{"sess-1/API_KEY_2"});
    EXPECT_EQ(support::read_file(root / "sess-1" / "API_KEY_2"), std::string(16'384, 'v'));
    EXPECT_EQ(mode_of(root), 0700U);
    EXPECT_EQ(mode_of(root / "sess-1"), 0700U);
    EXPECT_EQ(mode_of(root / "sess-1" / "API_KEY_2"), 0600U);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{root / "sess-1"}, {}), 1);
    EXPECT_EQ(scrub(std::string(16'384, 'v')), "[secret hidden]");

    release.answer = std::string(16'385, 'w');
    EXPECT_EQ(tool("fetch_secret", "BIG"), (Json{{"error", "write_failed"}, {"isError", true}}));
    EXPECT_EQ(scrub(std::string(16'385, 'w')), std::string(16'385, 'w'));
    release.answer = std::string{};
    EXPECT_EQ(tool("fetch_secret", "EMPTY"), (Json{{"error", "write_failed"}, {"isError", true}}));
    release.answer = std::unexpected(std::string{"signed_out"});
    EXPECT_EQ(tool("fetch_secret", "OTHER"), (Json{{"error", "signed_out"}, {"isError", true}}));
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1" / "BIG"));
}

TEST_F(ToolsTest, AForgottenFileStaysHiddenUntilTheGrantEnds) {
    EXPECT_EQ(tool("forget_secret", "NEVER"), (Json{{"forgotten", false}, {"isError", false}}));
    EXPECT_EQ(tool("fetch_secret", "TOKEN"), (Json{{"path", (root / "sess-1" / "TOKEN").string()},
                                                   {"bytes", secret.size()},
                                                   {"isError", false}}));
    EXPECT_EQ(tool("forget_secret", "TOKEN"), (Json{{"forgotten", true}, {"isError", false}}));
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1" / "TOKEN"));
    EXPECT_EQ(scrub("got s3cr3t-VALUE-42"), "got [secret hidden]");

    state.end("sess-1");
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1"));
    EXPECT_EQ(scrub("got s3cr3t-VALUE-42"), "got s3cr3t-VALUE-42");
}

TEST_F(ToolsTest, FoldersOthersCouldReachAreRefused) {
    std::filesystem::create_directories(root / "sess-1");
    std::filesystem::permissions(root / "sess-1", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    EXPECT_EQ(write_private(root, "sess-1", "KEY", "v").error(), std::errc::permission_denied);
    const auto elsewhere = data / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, root / "sess-2");
    EXPECT_FALSE(write_private(root, "sess-2", "KEY", "v"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(ToolsTest, TheSweepEmptiesTheRootAndRemovesALinkedRootAsALink) {
    std::filesystem::create_directories(root / "old-session" / "deep");
    support::write_file(root / "old-session" / "KEY", "v");
    support::write_file(root / "stray", "x");
    std::filesystem::create_symlink(data / "nowhere", root / "dangling");
    EXPECT_EQ(state.sweep(), 3U);
    EXPECT_TRUE(std::filesystem::is_empty(root));

    // A root that is a link is never listed: the folder it points to keeps
    // its files.
    std::filesystem::remove(root);
    const auto target = data / "target";
    std::filesystem::create_directories(target / "keep");
    support::write_file(target / "keep" / "file", "mine");
    std::filesystem::create_directory_symlink(target, root);
    EXPECT_EQ(state.sweep(), 0U);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
    EXPECT_EQ(support::read_file(target / "keep" / "file"), "mine");

    std::filesystem::create_directory_symlink(target, root);
    state.end("keep");
    EXPECT_EQ(state.end_all(), 0U);
    EXPECT_EQ(support::read_file(target / "keep" / "file"), "mine");
}

}  // namespace
}  // namespace corvane::agents::local_secrets
