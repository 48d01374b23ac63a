// The scrubber's oracle (tests/fuzz/scrub_oracle.h): first the oracle's
// own judgement on hand-written outputs, then the program's outputs for
// inputs known to have shown a value, then random cases over fixed seeds:
// values, chunks, turn ends, hand-offs, relayed JSON lines, plain text,
// standard-error lines, kept texts and changes of the values across three
// sessions. SCRUB_SEED in the environment (one seed, or "first-last") runs
// others; the fuzz harness secret_scrubber runs the same driver on the
// fuzzer's bytes.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/scrub_oracle.h"

namespace corvane::scrub_oracle {
namespace {

Known of(Values every, Values strong) { return {.every = std::move(every), .strong = std::move(strong), .always = std::nullopt}; }
Known long_only(Values values) { return of(values, values); }

Reading line_of(std::vector<Unit> units, bool refused = false) {
    Reading out;
    out.units = std::move(units);
    out.refused = refused;
    return out;
}

// The oracle on outputs whose verdict is plain by hand.
TEST(ScrubOracle, JudgesOutputsByTheRule) {
    const auto value = long_only({"abcdefgh12"});
    using K = Unit::Kind;
    struct Row {
        const char* what;
        Known known;
        std::string in;
        std::string out;
        Reading reading;
        bool holds;
    };
    const auto cut_at = [](std::size_t bytes) {
        Reading out;
        out.cut = true;
        out.cut_at = bytes;
        return out;
    };
    const auto cut = cut_at(40);
    const auto cut_pair = long_only({"bababa\xC3\xA9" "b", "ba\xC3\xA9" "babababaa"});
    const std::string cut_pair_in = "Bearer babba\xC3\xA9" "babababa\xC3\xA9" "babababa\xC3\xA9" "babababaa";
    const auto cut_34 = cut_at(34);
    const std::vector<Row> rows = {
        {"a value hidden", value, "x abcdefgh12 y", "x [secret hidden] y", {}, true},
        {"a value left", value, "x abcdefgh12 y", "x abcdefgh12 y", {}, false},
        {"a byte beside it lost", value, "x abcdefgh12 y", "x[secret hidden] y", {}, false},
        {"an escaped value left in text", value, R"(error {"k":"abcd\u0065fgh12"})", R"(error {"k":"abcd\u0065fgh12"})", {}, false},
        {"an escaped value hidden in text", value, R"(error {"k":"abcd\u0065fgh12"})", R"(error {"k":"[secret hidden]"})", {}, true},
        {"an escaped value hidden in place", value, R"(error {"k":"x abcd\u0065fgh12 \u00e9"})", R"(error {"k":"x [secret hidden] \u00e9"})", {}, true},
        {"a value with control bytes hidden in its JSON form", long_only({"ab\ncd\x01" "efgh"}), R"(x ab\ncd\u0001efgh y)", "x [secret hidden] y", {}, true},
        {"a string with no value written again", value, R"("\u00e9" abcdefgh12)", R"("é" [secret hidden])", {}, false},
        {"a string left open", value, R"(x "abcd\u0065fgh12)", R"(x "abcd\u0065fgh12)", {}, false},
        {"a value hidden in place in a string's own string, in a string left open", value, R"(x "{\"a\":\"abcd\\u0065fgh12\"}\q)",
         R"(x "{\"a\":\"[secret hidden]\"}\q)", {}, true},
        {"a string read on past a marker that took the escape it stopped at", of({R"(\-ab)"}, {}), R"(x "\-ab\u005c-ab" y)",
         R"(x "[secret hidden][secret hidden]" y)", {}, true},
        {"the rest of such a string left", of({R"(\-ab)"}, {}), R"(x "\-ab\u005c-ab" y)", R"(x "[secret hidden]\u005c-ab" y)", {}, false},
        {"a value two levels of escapes down left", value, R"(x "\"abcd\u005cu0065fgh12\"")", R"(x "\"abcd\u005cu0065fgh12\"")", {}, false},
        {"a value two levels of escapes down hidden", value, R"(x "\"abcd\u005cu0065fgh12\"")", R"(x "\"[secret hidden]\"")", {}, true},
        {"an escaped value in single quotes left", value, R"(KeyError: 'abcd\u0065fgh12')", R"(KeyError: 'abcd\u0065fgh12')", {}, false},
        {"an escaped value in single quotes hidden", value, R"(KeyError: 'abcd\u0065fgh12')", R"(KeyError: '[secret hidden]')", {}, true},
        {"a cut shows the decoded start of a value", long_only({"abcdefghijklmnop"}), R"(x "abcd\u0065fghijklmnop" rest)",
         R"(x "abcd\u0065fghijklm)", cut_at(21), false},
        {"a cut hides the decoded start of a value", long_only({"abcdefghijklmnop"}), R"(x "abcd\u0065fghijklmnop" rest)",
         R"(x "[secret hidden])", cut_at(21), true},
        {"a string read from a later quote", value, R"(He said "hi. {"k":"abcd\u0065fgh12"})", R"(He said "hi. {"k":"abcd\u0065fgh12"})", {}, false},
        {"overlapping values hidden whole", long_only({"AAAAAAAA11111111", "11111111BBBBBBBB"}), "AAAAAAAA11111111BBBBBBBB", "[secret hidden]", {}, true},
        {"overlapping values half shown", long_only({"AAAAAAAA11111111", "11111111BBBBBBBB"}), "AAAAAAAA11111111BBBBBBBB", "[secret hidden]BBBBBBBB", {}, false},
        {"a name hidden", value, R"({"abcdefgh12":"x"})", R"({"[secret hidden]":"x"})",
         line_of({{1, 13, K::name}, {14, 17, K::text}}), true},
        {"a name left", value, R"({"abcdefgh12":"x"})", R"({"abcdefgh12":"x"})", line_of({{1, 13, K::name}, {14, 17, K::text}}), false},
        {"an identifier keeps a short value", of({"a1"}, {}), R"({"id":"a1"})", R"({"id":"a1"})", line_of({{1, 5, K::name}, {6, 10, K::identifier}}), true},
        {"an identifier's short value hidden", of({"a1"}, {}), R"({"id":"a1"})", R"({"id":"[secret hidden]"})",
         line_of({{1, 5, K::name}, {6, 10, K::identifier}}), false},
        {"the same in a refused line", of({"a1"}, {}), R"({"id":"a1"} x)", R"({"id":"[secret hidden]"} x)",
         line_of({{1, 5, K::name}, {6, 10, K::identifier}}, true), true},
        {"an identifier's long value left", value, R"({"id":"abcdefgh12"})", R"({"id":"abcdefgh12"})",
         line_of({{1, 5, K::name}, {6, 18, K::identifier}}), false},
        {"a text's short value hidden", of({"a1"}, {}), R"({"x":"a1"})", R"({"x":"[secret hidden]"})", line_of({{1, 4, K::name}, {5, 9, K::text}}), true},
        {"a number that is a value", long_only({"12345678"}), R"({"pin":12345678})", R"({"pin":"[secret hidden]"})",
         line_of({{1, 6, K::name}, {7, 15, K::number}}), true},
        {"a number that is a value left", long_only({"12345678"}), R"({"pin":12345678})", R"({"pin":12345678})",
         line_of({{1, 6, K::name}, {7, 15, K::number}}), false},
        {"a number keeps a short value", of({"12"}, {}), R"({"n":123})", R"({"n":123})", line_of({{1, 4, K::name}, {5, 8, K::number}}), true},
        {"a cut shows a token's start", long_only({"sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR"}), "Bearer sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR",
         "Bearer sk-ant-oat01-QQQQQQQQ", cut_at(28), false},
        {"a cut hides a token's start", long_only({"sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR"}), "Bearer sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR",
         "Bearer [secret hidden]", cut, true},
        {"a cut stops inside a marker", long_only({"sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR"}), "Bearer sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR",
         "Bearer [secret hi", cut, true},
        {"a cut shows what is too short to tell", long_only({"sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR"}), "Bearer sk-ant-oat01-QQQQQQQQQQQQQQQQQQQQQQQQRRRR",
         "Bearer sk-ant-oat01-QQ", cut_at(22), true},
        // Two values a byte apart, the second past the cut: the byte between
        // may show, and no byte of the second.
        {"a cut after a value shows the byte before the next", cut_pair, cut_pair_in, "Bearer babba\xC3\xA9" "ba[secret hidden]a[secret hidden]", cut_34,
         true},
        {"a cut shows the start of the value it stops inside", cut_pair, cut_pair_in, "Bearer babba\xC3\xA9" "ba[secret hidden]baba[secret hidden]",
         cut_34, false},
        {"a cut shows the rest of the value it stops inside", cut_pair, cut_pair_in, "Bearer babba\xC3\xA9" "ba[secret hidden]a[secret hidden]baba",
         cut_34, false},
        // Markers side by side over bytes that read alike: the output is
        // read so that no byte of a value shows after one of it is hidden,
        // where a reading lets it (here the escape's first backslash shows,
        // its second goes with the marker of the "b" after it).
        {"a value's escape read beside markers as the rule lets it", of({"b", R"(\\)"}, {}), R"(x b\\b y)", R"(x [secret hidden]\[secret hidden] y)", {},
         true},
        // A value's form as a writer escapes it (control bytes too) may be
        // hidden, in the text and in what a string decodes to.
        {"a control byte's form hidden", of({"\t"}, {}), R"(\t)", "[secret hidden]", {}, true},
        {"a form in a string's text hidden", of({"\\k"}, {}), R"("\\\\k\)", R"("[secret hidden]\)", {}, true},
        // A value across an escape's edge shows in the line's bytes; the
        // marker takes the whole escape, and a string's quote stays.
        {"a value across an escape's edge left", of({"9x"}, {}), R"({"a":"caf\u00e9xyz"})", R"({"a":"caf\u00e9xyz"})",
         line_of({{1, 4, K::name}, {5, 19, K::text}}), false},
        {"a value across an escape's edge hidden with it", of({"9x"}, {}), R"({"a":"caf\u00e9xyz"})", R"({"a":"caf[secret hidden]yz"})",
         line_of({{1, 4, K::name}, {5, 19, K::text}}), true},
        {"a value ended by a string's quote hidden before it", of({"_c\""}, {}), R"({"a":"ab_c"})", R"({"a":"ab[secret hidden]"})",
         line_of({{1, 4, K::name}, {5, 11, K::text}}), true},
    };
    for (const auto& row : rows) {
        const auto wrong = fault(row.known, row.in, row.out, row.reading);
        EXPECT_EQ(!wrong.has_value(), row.holds) << row.what << (wrong ? ": " + *wrong : std::string{});
    }
}

// A stream's chunks ("|" a turn's end) and outputs against the rule.
TEST(ScrubOracle, JudgesStreamsByTheRule) {
    struct Row {
        const char* what;
        Values values;
        std::vector<std::string> in;   // "|" a turn's end
        std::vector<std::string> out;  // for each chunk and turn's end
        bool holds;
    };
    const std::vector<Row> rows = {
        {"held, then shown", {"abcdefgh12"}, {"x abc", "defgh12 y", "|"}, {"x ", "[secret hidden] y", ""}, true},
        {"a marker taking in bytes that come after it", {"abcdefgh12"}, {"x abc", "defgh12 y", "|"}, {"x [secret hidden]", " y", ""}, true},
        {"a turn's end's marker taking in bytes after it", {"abcdefgh12"}, {"x abc", "|", "defgh12 y", "|"}, {"x ", "[secret hidden]", " y", ""}, false},
        {"a turn's end shows all that came", {"abcdefgh12"}, {"x ab", "|", "c"}, {"x ", "ab", "c"}, true},
        {"a turn's end keeps bytes back", {"abcdefgh12"}, {"x ab", "|", "c"}, {"x ", "", "abc"}, false},
        {"shown on both sides of a turn's end, a value joins", {"aa"}, {"a", "|", "a", "|"}, {"", "a", "", "a"}, false},
        {"a turn's end showed a start whole", {"aa"}, {"a", "|", "a", "|"}, {"", "a", "", "[secret hidden]"}, true},
        {"a byte lost", {"aa"}, {"xaa", "|"}, {"", "[secret hidden]"}, false},
        {"a turn's end hides a start of a value's JSON form", {"a\"bcdefgh"}, {R"(x a\"b)", "|"}, {"x ", "[secret hidden]"}, true},
        {"a turn's end hides a start of neither", {"a\"bcdefgh"}, {R"(x a\"c)", "|"}, {"x ", "[secret hidden]"}, false},
        {"a turn's end shows part of a value it holds whole",
         {"aa", "aabb"},
         {"a", "|", "a", "a", "|", "b", "b", "|"},
         {"", "a", "", "", "[secret hidden]a", "b", "b", ""},
         false},
        {"a turn's end hides the value it holds whole, but the rest of its held start shows",
         {"aa", "aabb"},
         {"a", "|", "a", "a", "|", "b", "b", "|"},
         {"", "a", "", "", "[secret hidden]", "b", "b", ""},
         false},
        {"a turn's end hides the value it holds whole, and the rest of its held start is hidden",
         {"aa", "aabb"},
         {"a", "|", "a", "a", "|", "b", "b", "|"},
         {"", "a", "", "", "[secret hidden]", "", "[secret hidden]", ""},
         true},
        {"a marker a turn's end printed standing for the rest of its held start",
         {"aa", "aabb"},
         {"a", "|", "a", "a", "|", "b", "b", "|"},
         {"", "a", "", "", "[secret hidden]", "", "", ""},
         false},
    };
    for (const auto& row : rows) {
        Reading reading;
        reading.strings = false;
        std::string in;
        std::string out;
        for (std::size_t i = 0; i < row.in.size(); ++i) {
            const bool end = row.in[i] == "|";
            if (!end) in += row.in[i];
            out += row.out[i];
            reading.shown.push_back({.out = out.size(), .in = in.size(), .whole = end});
        }
        const auto wrong = fault(of(row.values, {}), in, out, reading);
        EXPECT_EQ(!wrong.has_value(), row.holds) << row.what << (wrong ? ": " + *wrong : std::string{});
    }
}

class ScrubOracleInputs : public ::testing::Test {
protected:
    void SetUp() override { agents::local_secrets::released::end_all(); }
    void TearDown() override { agents::local_secrets::released::end_all(); }
};

// The program's outputs for the inputs that showed a value: refused lines
// and plain text holding escaped values, names, identifiers, numbers and
// overlapping values, each held to the rule.
TEST_F(ScrubOracleInputs, RefusedLinesPlainTextNamesIdentifiersNumbersOverlaps) {
    namespace ls = agents::local_secrets;
    using K = Unit::Kind;
    struct Row {
        std::vector<std::string> values;  // released to s1
        std::string in;
        // How it goes through: "json" scrub_json_text of s1, "text" scrub
        // of no session, "strings" scrub_strings of no session, "line"
        // scrub_line of s1.
        std::string way;
        std::optional<std::vector<Unit>> units;  // a JSON line's
    };
    const auto text_at = [](std::string_view line, std::string_view inside) {
        const auto at = line.find(inside) - 1;
        return Unit{.at = at, .end = at + inside.size() + 2, .kind = K::text};
    };
    const std::string deep = std::string(129, '[') + R"("abcd\u0065fgh12")" + std::string(129, ']');
    const std::vector<Row> rows = {
        {{"abcdefgh12"}, R"({"a":"\ud800","b":"abcd\u0065fgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"n":1e400,"b":"abcd\u0065fgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"a":1,"a":2,"b":"abcd\u0065fgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"b":"abcd\u0065fgh12")", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"a":1}{"b":"abcd\u0065fgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"b":"ab\u0063defgh12"}   x)", "json", std::nullopt},
        {{"abcdefgh12"}, deep, "json", std::nullopt},
        {{"abcdefgh12"}, "{\"a\":\"x\ty\",\"b\":\"abcd\\u0065fgh12\"}", "json", std::nullopt},
        {{"p\xC3\xA4sswort12"}, R"({"x":"p\u00e4sswort12","x":0})", "json", std::nullopt},
        {{"ab/cd&efgh<i>"}, R"({"x":"ab\/cd\u0026efgh\u003ci\u003e","x":0})", "json", std::nullopt},
        {{"p\xC3\xA4sswort12"}, R"(Traceback: ValueError: {"key": "p\u00e4sswort12"})", "text", std::nullopt},
        {{"abcdefgh12"}, "error {\"k\":\"abcd\n\\u0065fgh12\"}", "text", std::nullopt},
        {{"abcdefgh12"}, R"({"params":{"env":{"abcdefgh12":"x"}}})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"_meta":{"abcdefgh12":true}})", "strings", std::nullopt},
        {{"abcdefgh12"}, R"({"sessionUpdate":"tool_call","toolCallId":"abcdefgh12","rawInput":{"abcdefgh12":1}})", "line", std::nullopt},
        {{"abcdefgh12"}, R"({"jsonrpc":"2.0","id":"abcdefgh12","method":"tools/call"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"jsonrpc":"2.0","id":1,"method":"abcdefgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"sessionId":"abcdefgh12"})", "json", std::nullopt},
        {{"abcdefgh12"}, R"({"stop_reason":"abcdefgh12","turn":"abcdefgh12"})", "line", std::nullopt},
        {{"12345678"}, R"({"pin":12345678})", "json", std::vector<Unit>{text_at(R"({"pin":12345678})", "pin"), {7, 15, K::number}}},
        {{"AAAAAAAA11111111", "11111111BBBBBBBB"}, "AAAAAAAA11111111BBBBBBBB", "text", std::nullopt},
    };
    for (const auto& row : rows) {
        ls::released::end_all();
        for (const auto& value : row.values) ls::released::add("s1", value);
        std::string out;
        if (row.way == "json") {
            out = ls::scrub_json_text("s1", row.in);
        } else if (row.way == "text") {
            out = ls::scrub(row.in);
        } else {
            auto value = Json::parse(row.in);
            if (row.way == "strings")
                ls::scrub_strings(value);
            else
                value = ls::scrub_line("s1", "update", value, ls::ChunkText::stored);
            out = value.dump();
        }
        Reading reading;
        reading.units = row.units;
        // Every value here is long: a name, an identifier or a number hides
        // it like any string, so the text is read as text.
        const auto wrong = fault(long_only(row.values), row.in, out, reading);
        EXPECT_FALSE(wrong) << row.in << " came out " << out << ": " << *wrong;
    }
}

// The token a standard-error line is cut inside, and one hidden for the run
// in every session's message identifier.
TEST_F(ScrubOracleInputs, ACutLineAndARunWideIdentifier) {
    namespace ls = agents::local_secrets;
    const std::string token = "sk-ant-oat01-" + std::string(95, 'Q');
    ls::hide(token);
    std::string line(stderr_line_bytes - 37, 'x');
    line.replace(0, 7, "Bearer ");
    line += token + " rest";
    const auto tail = stderr_tail({line + "\n"});
    ASSERT_EQ(tail.size(), 1u);
    std::string_view out = tail[0];
    ASSERT_TRUE(out.ends_with(cut_mark)) << out.substr(out.size() - 40);
    out.remove_suffix(cut_mark.size());
    Reading cut;
    cut.cut = true;
    cut.cut_at = stderr_line_bytes;
    const auto wrong = fault(long_only({token}), line, out, cut);
    EXPECT_FALSE(wrong) << *wrong << ": ..." << out.substr(out.size() - 60);

    const std::string message = R"({"jsonrpc":"2.0","id":")" + token + R"(","result":{}})";
    for (const auto sid : sessions) {
        const auto relayed = ls::scrub_json_text(sid, message);
        const auto shown = fault(long_only({token}), message, relayed);
        EXPECT_FALSE(shown) << "session " << sid << ": " << relayed << ": " << *shown;
    }
}

// Two streams whose turn ends fall inside a value's start, fed in chunks
// ("|" a turn's end), with what the rule shows of them.
TEST_F(ScrubOracleInputs, StreamsWithTurnEndsInsideAValuesStart) {
    namespace ls = agents::local_secrets;
    struct Row {
        Values values;
        std::vector<std::string> chunks;
        std::string shown;  // by the rule
    };
    const std::vector<Row> rows = {
        {{"aa", "aaaaaa"},
         {"aa", "a", "a", "aaaa", "aaa", "|", "aaaa", "|", "a", "aaa", "|", "aa", "aa", "a", "|"},
         "[secret hidden][secret hidden][secret hidden][secret hidden]"},
        {{"aa", "aabb"}, {"a", "|", "a", "a", "|", "b", "b", "|"}, "a[secret hidden][secret hidden]"},
    };
    for (const auto& row : rows) {
        ls::released::end_all();
        for (const auto& value : row.values) ls::released::add("s1", value);
        ls::Streams streams{"s1"};
        Reading reading;
        reading.strings = false;
        std::string in;
        std::string out;
        for (const auto& part : row.chunks) {
            if (part == "|") {
                for (const auto& line : streams.turn_end()) out += text_of(line);
            } else {
                in += part;
                out += text_of(streams.update(chunk(stream_words[0], part)));
            }
            reading.shown.push_back({.out = out.size(), .in = in.size(), .whole = part == "|"});
        }
        const auto wrong = fault(of(row.values, {}), in, out, reading);
        EXPECT_FALSE(wrong) << out << ": " << *wrong;
        EXPECT_EQ(out, row.shown);
    }
}

struct Seeds {
    std::uint64_t first = 1;
    std::uint64_t last = 150;
};

Seeds chosen() {
    Seeds out;
    if (const char* given = std::getenv("SCRUB_SEED")) {
        const std::string text{given};
        const auto dash = text.find('-');
        out.first = std::stoull(text.substr(0, dash));
        out.last = dash == std::string::npos ? out.first : std::stoull(text.substr(dash + 1));
    }
    return out;
}

TEST(ScrubOracle, EveryTextShowsWhatTheRuleLetsShow) {
    const auto seeds = chosen();
    const auto began = std::chrono::steady_clock::now();
    std::size_t failed = 0;
    std::size_t checked = 0;
    for (auto seed = seeds.first; seed <= seeds.last && failed < 5; ++seed) {
        SeededChoices choices{seed};
        Case one{choices};
        // SCRUB_ONLY=stream holds only the streams to the rule.
        if (const char* only = std::getenv("SCRUB_ONLY")) one.only(only);
        if (const auto failure = one.run()) {
            ADD_FAILURE() << "seed " << seed << ": " << *failure;
            ++failed;
        }
        checked += one.checked();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    std::printf("seeds %llu-%llu: %zu texts and lines, and the streams, in %.1f s\n", static_cast<unsigned long long>(seeds.first),
                static_cast<unsigned long long>(seeds.last), checked, took.count());
}

}  // namespace
}  // namespace corvane::scrub_oracle
