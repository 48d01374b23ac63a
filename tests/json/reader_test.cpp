/*
 * Compares the reader and writer with the JSON library where they should agree, and checks the
 * stricter rules where they should not: repeated keys, NUL bytes and nesting depth. `parse` turns
 * text into a value or an error, and `parse_with_map` and `parse_with_maps` do the same but let
 * objects at named paths repeat keys. `read` and `ObjectReader` then turn values into typed
 * results with worded errors, and `write` goes back to text. Syntax errors are matched by byte
 * position, counted from 1.
 */
#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <map>
#include <string>

namespace corvane::json {
namespace {

using namespace std::string_view_literals;

// {"0":1,"1":1,...} with `members` members, and optionally the first key again.
std::string wide_object(std::size_t members, bool repeat_first) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += fmt::format("{}\"{}\":1", i == 0 ? "" : ",", i);
    // Needs at least one member before it, or the text would start with a comma. With two members
    // the result is {"0":1,"1":1,"0":2}.
    if (repeat_first) text += ",\"0\":2";
    return text + "}";
}

TEST(JsonParse, RefusesWhatTheLibraryWouldAccept) {
    struct Case {
        std::string_view text, error;
    };
    // Text that stops too early is reported one past its last byte: `{"a":` has five bytes and
    // fails at byte 6, and empty text fails at byte 1. The `sv` suffix carries the full length of
    // literals with a NUL inside; a plain literal would be cut at the first NUL, and `1` alone
    // would be accepted.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":true,"b":false}})", "duplicate field `b`"},
        {R"([{"k":1},{"k":2}])", ""},  // the same key in sibling objects is fine
        {R"({"a":1} x)", "invalid JSON at byte 9"},
        {"", "invalid JSON at byte 1"},
        {"{\"a\":", "invalid JSON at byte 6"},
        // The library's lexer would end the text at a NUL byte.
        {"1\0x"sv, "invalid JSON at byte 2"},
        {"{\"a\":1}\0{\"a\":2}"sv, "invalid JSON at byte 8"},
        {"\0"sv, "invalid JSON at byte 1"},
        {"\"a\0b\""sv, "invalid JSON at byte 3"},
        {"[1]\0"sv, "invalid JSON at byte 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value());
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
}

// Each value read exactly as the library reads it, its kind of number
// included; text the library refuses is refused with its byte.
TEST(JsonParse, ReadsEveryFormAsTheLibraryDoes) {
    const std::string_view accepted[] = {
        R"("plain \" \\ \/ \b\f\n\r\t")",
        R"("\u00e9\u20AC\ud83d\ude00\u0000")",
        "\"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"",
        "[0,-0,7,-7,9223372036854775807,-9223372036854775808,18446744073709551615]",
        // Past 64 bits, integers become floats.
        "[18446744073709551616,-9223372036854775809]",
        "[0.5,-1.25e-3,1E5,2e+2,1e-400,4.9e-324,2.2250738585072011e-308]",
        " \t\r\n{ \"a\" : [ true , false , null ] , \"b\" : { } , \"c\" : [ ] } \n",
        "\xef\xbb\xbf{\"after a byte order mark\":1}",
        R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})",
    };
    for (const auto text : accepted) {
        SCOPED_TRACE(text);
        auto ours = parse(text);
        ASSERT_TRUE(ours) << ours.error().message;
        const auto library = Value::parse(text);
        EXPECT_EQ(*ours, library);
        // Equal values may still differ in kind (5 signed and 5 unsigned).
        const auto kinds = [](const Value& v) {
            std::string out;
            // A lambda cannot name itself in its own body, so it takes itself as `self` to
            // recurse.
            const auto walk = [&out](const auto& self, const Value& at) -> void {
                // Writes a parent before its children, so the two strings match only when the
                // kinds agree node by node.
                out += std::to_string(static_cast<int>(at.type()));
                // Looping over a scalar yields that scalar itself, so without the `is_structured`
                // test the recursion would never end.
                for (const auto& item : at) if (at.is_structured()) self(self, item);
            };
            walk(walk, v);
            return out;
        };
        EXPECT_EQ(kinds(*ours), kinds(library));
    }
    struct Refused {
        std::string_view text, error;
    };
    // The position is where the text first becomes impossible, which may be later than where the
    // trouble starts. A lone high surrogate fails at the closing quote, byte 8, where its partner
    // should begin, and a lone low one at its last hex digit, byte 7. `\xc0` can never begin a
    // character and fails at once, while `\xed` is only wrong together with the `\xa0` after it.
    const Refused refused[] = {
        {"01", "invalid JSON at byte 2"},
        {"[1e400]", "invalid JSON at byte 6"},
        {"[1.]", "invalid JSON at byte 4"},
        {"-", "invalid JSON at byte 2"},
        {R"("\ud83d")", "invalid JSON at byte 8"},
        {R"("\ude00")", "invalid JSON at byte 7"},
        {R"("\x")", "invalid JSON at byte 3"},
        {"\"\xc0\x80\"", "invalid JSON at byte 2"},
        {"\"\xed\xa0\x80\"", "invalid JSON at byte 3"},
        {"\"\xf4\x90\x80\x80\"", "invalid JSON at byte 3"},
        {"\"\xe2\x82\"", "invalid JSON at byte 4"},
        {"\"a\tb\"", "invalid JSON at byte 3"},
        {"[1,]", "invalid JSON at byte 4"},
        {"{\"a\" 1}", "invalid JSON at byte 6"},
        {"tru", "invalid JSON at byte 4"},
        {"\"open", "invalid JSON at byte 6"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        auto ours = parse(c.text);
        ASSERT_FALSE(ours);
        EXPECT_EQ(ours.error().message, c.error);
        // With exceptions turned off, the library returns a discarded value for bad text. This
        // confirms that the rows are plain syntax errors and not stricter rules of `parse`.
        EXPECT_TRUE(Value::parse(c.text, nullptr, false).is_discarded());
    }
}

TEST(JsonParse, LimitsDepthAndKeepsNumbersApart) {
    // 128 nested arrays are the deepest accepted; one more is refused with its own message,
    // without a byte position.
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
    auto deep = parse(std::string(129, '[') + std::string(129, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");

    // The keys are not in alphabetical order, so the final `dump` also shows that members keep
    // their input order. As a double, `big` would round up to 18446744073709551616, and `f` must
    // come back as `2.0`, not `2`.
    auto numbers = parse(R"({"big":18446744073709551615,"neg":-5,"f":2.0,"order":1})");
    ASSERT_TRUE(numbers);
    EXPECT_TRUE((*numbers)["big"].is_number_unsigned());
    EXPECT_EQ((*numbers)["big"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE((*numbers)["f"].is_number_float());
    EXPECT_EQ(numbers->dump(), R"({"big":18446744073709551615,"neg":-5,"f":2.0,"order":1})");
}

// Inserting a member used to search the whole object (80,000 members took
// seconds); bench/json_bench measures the time, this keeps the behaviour.
TEST(JsonParse, WideObjectKeepsOrderAndStillRefusesDuplicates) {
    constexpr std::size_t members = 80'000;
    auto wide = parse(wide_object(members, false));
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->size(), members);
    EXPECT_EQ(wide->begin().key(), "0");
    // In an object sorted by key the last one would be "9999", so finding "79999" shows that input
    // order was kept.
    EXPECT_EQ((--wide->end()).key(), "79999");
    EXPECT_EQ(wide->dump(), wide_object(members, false));
    // The repeated key is the very first one, as far as possible from its repeat.
    auto repeated = parse(wide_object(members, true));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `0`");
}

// Narrow objects are searched member by member, wide ones through an index:
// a repeat must be found on either side of the change, and in a map it
// replaces its member where it stands, a container value included.
TEST(JsonParse, RepeatedKeysAreFoundAtEveryWidth) {
    static constexpr std::string_view path[] = {"m"};
    // 31, 32 and 33 step through the region where the search method changes, one member at a time;
    // 1 and 100 lie well to either side.
    for (const std::size_t members : {1, 31, 32, 33, 100}) {
        std::string body;
        for (std::size_t i = 0; i < members; ++i) body += fmt::format("{}\"{}\":1", i == 0 ? "" : ",", i);
        // Repeats the first, middle and last key. With 33 members these are 0, 16 and 32; with one
        // member all three are 0.
        for (const std::size_t repeated : {std::size_t{0}, members / 2, members - 1}) {
            SCOPED_TRACE(fmt::format("{} members, {} repeated", members, repeated));
            // Doubled braces are literal braces to the formatter. With one member the text is
            // {"0":1,"0":2}.
            auto refused = parse(fmt::format("{{{},\"{}\":2}}", body, repeated));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, fmt::format("duplicate field `{}`", repeated));

            auto mapped = parse_with_map(fmt::format(R"({{"m":{{{},"{}":{{"v":[2]}},"after":3}}}})", body, repeated), path);
            ASSERT_TRUE(mapped) << mapped.error().message;
            const auto& map = (*mapped)["m"];
            // The repeat adds no member, so the one extra is `after`.
            ASSERT_EQ(map.size(), members + 1);
            auto at = map.begin();
            // Keys count up from 0 in input order, so this many steps from the start lands on the
            // repeated key only if it was replaced in place and not moved to the end.
            std::advance(at, static_cast<std::ptrdiff_t>(repeated));
            EXPECT_EQ(at.key(), std::to_string(repeated));
            EXPECT_EQ(at->dump(), R"({"v":[2]})");
            // `after` follows a container that replaced a number, so this shows that parsing
            // returned to the map itself once that container closed.
            EXPECT_EQ((--map.end()).key(), "after");
        }
    }
}

// Each named map takes repeats; a path one map shares with another names
// only its own object.
TEST(JsonParse, OnlyTheNamedMapsTakeRepeatedKeys) {
    static constexpr std::string_view m[] = {"m"};
    static constexpr std::string_view receipts[] = {"r"};
    static constexpr std::string_view lanes[] = {"c", "l"};
    // Each path is a list of keys leading down from the root, and `parse_with_maps` takes a list
    // of such paths.
    const std::span<const std::string_view> one[] = {m};
    const std::span<const std::string_view> two[] = {receipts, lanes};
    struct Case {
        std::span<const std::span<const std::string_view>> maps;
        std::string_view text;
        std::optional<std::string_view> parsed;  // none: refused with a duplicate
    };
    // A path covers exactly one object. Repeats are refused inside a map's member values, for the
    // key `m` itself at the root, in an `m` nested under `n`, and in an `m` inside an array. With
    // two paths their parts do not mix: `c` then `r`, or `l` at the root, names no map.
    const Case cases[] = {
        {one, R"({"m":{"a":1,"b":2,"a":3}})", R"({"m":{"a":3,"b":2}})"},
        {one, R"({"m":{"a":{"x":1,"x":2}}})", std::nullopt},
        {one, R"({"m":{},"m":{}})", std::nullopt},
        {one, R"({"n":{"a":1,"a":2}})", std::nullopt},
        {one, R"({"n":{"m":{"a":1,"a":2}}})", std::nullopt},
        {one, R"([{"m":{"a":1,"a":2}}])", std::nullopt},
        {two, R"({"r":{"a":1,"a":2},"c":{"l":{"q":1,"q":3}}})", R"({"r":{"a":2},"c":{"l":{"q":3}}})"},
        {two, R"({"c":{"l":{},"x":1,"x":2}})", std::nullopt},
        {two, R"({"c":{"r":{"a":1,"a":2}}})", std::nullopt},
        {two, R"({"l":{"a":1,"a":2}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = parse_with_maps(c.text, c.maps);
        if (c.parsed) {
            ASSERT_TRUE(value) << value.error().message;
            EXPECT_EQ(value->dump(), *c.parsed);
        } else {
            ASSERT_FALSE(value);
            // Only the start is compared, because the repeated key named in the message differs
            // from row to row.
            EXPECT_TRUE(value.error().message.starts_with("duplicate field")) << value.error().message;
        }
    }
}

// The writer's text is the library's, escapes, text that is not UTF-8 and
// floats included.
TEST(JsonWrite, WritesWhatTheLibraryWrites) {
    std::string controls;
    // Collects the 32 control characters, NUL included, so that each one's escape is compared.
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
    // The third string holds a stray byte, cut sequences, an overlong form and a surrogate, one of
    // them at the very end of the text. JSON has no infinity, and the library writes null for it.
    const Value values[] = {
        Value(controls + "\"/\\\x7f plain"),
        Value("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"),
        Value("broken \xff here, \xc3 cut, \xc0\x80 overlong, \xed\xa0\x80 surrogate, end \xe2\x82"),
        Value::parse(R"({"a\n":[1,-2,18446744073709551615,-9223372036854775808,0.1,2.0,1e300,-0.0,true,null],"":{},"e":[]})"),
        Value(std::numeric_limits<double>::infinity()),
    };
    for (const auto& value : values) {
        // The default handler throws on text that is not UTF-8, so `replace` is needed for the
        // broken string. An indent of -1 means compact output, and the `false` leaves non-ASCII
        // characters unescaped.
        const std::string expected = value.dump(-1, ' ', false, Value::error_handler_t::replace);
        SCOPED_TRACE(expected);
        // `write` must append to what the string already holds, not clear it.
        std::string written = "kept ";
        write(value, written);
        EXPECT_EQ(written, "kept " + expected);
    }
}

TEST(JsonRead, WordsTypeErrorsAsReported) {
    // The lambda returns the message by value, since the result it comes from is gone once the
    // call ends.
    auto u64_error = [](std::string_view text) { return read<std::uint64_t>(*parse(text)).error().message; };
    auto string_error = [](std::string_view text) { return read<std::string>(*parse(text)).error().message; };
    EXPECT_EQ(u64_error(R"("7")"), R"(invalid type: string "7", expected u64)");
    EXPECT_EQ(u64_error("-1"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(u64_error("1.5"), "invalid type: floating point `1.5`, expected u64");
    // 4294967296 is one more than a 32-bit unsigned can hold. An integer that does not fit is an
    // invalid value, whereas a string or a fraction is an invalid type.
    EXPECT_EQ(read<std::uint32_t>(*parse("4294967296")).error().message,
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(string_error("null"), "invalid type: null, expected a string");
    EXPECT_EQ(string_error("[1]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(string_error("{}"), "invalid type: map, expected a string");
    EXPECT_EQ(string_error("true"), "invalid type: boolean `true`, expected a string");
    // A bad element fails the whole read with the element's own message, which does not say where
    // in the sequence it stood.
    EXPECT_EQ(read<std::vector<std::uint64_t>>(*parse("[1,\"x\"]")).error().message,
              R"(invalid type: string "x", expected u64)");
    using Levels = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(read<Levels>(*parse("[]")).error().message, "invalid type: sequence, expected a map");
    EXPECT_EQ(read<Levels>(*parse(R"({"a":["x"],"b":"y"})")).error().message,
              R"(invalid type: string "y", expected a sequence)");
    // `b` is given first and is empty. It still gets an entry, and its place in the input does not
    // matter because std::map sorts its keys.
    EXPECT_EQ(*read<Levels>(*parse(R"({"b":[],"a":["x"]})")), (Levels{{"a", {"x"}}, {"b", {}}}));
}

TEST(JsonRead, ObjectMembers) {
    auto value = *parse(R"({"sid":"s1","afterSeq":null,"extra":1})");
    auto object = ObjectReader::of(value, "struct Args");
    ASSERT_TRUE(object);
    EXPECT_EQ(*object->required<std::string>("sid"), "s1");
    // A failed lookup does not spoil the reader: the calls after it still succeed.
    EXPECT_EQ(object->required<std::string>("group").error().message, "missing field `group`");
    // There are two layers here: the read succeeded, and the value it holds is an empty optional.
    // Null and a missing key both end up this way.
    EXPECT_EQ(*object->optional<std::uint64_t>("afterSeq"), std::nullopt);
    EXPECT_EQ(*object->optional<std::uint64_t>("absent"), std::nullopt);
    // Names the key that is not in the list, then the allowed ones. Two names are joined by `or`;
    // the three in the variant message below are introduced by `one of`.
    EXPECT_EQ(object->deny_unknown({"sid", "afterSeq"}).error().message,
              "unknown field `extra`, expected `sid` or `afterSeq`");
    EXPECT_EQ(ObjectReader::of(*parse("[]"), "struct Args").error().message,
              "invalid type: sequence, expected struct Args");
    EXPECT_EQ(unknown_variant("x", {"item", "new_task", "discuss"}).message,
              "unknown variant `x`, expected one of `item`, `new_task`, `discuss`");
}

}  // namespace
}  // namespace corvane::json
