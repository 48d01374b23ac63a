// The value matcher's one pass over long texts: a value found wherever it
// begins, whatever the number of values looked for, and the bytes around
// it copied whole wherever the output lies; and where a text's strings
// stand.

#include "agents/signin/local_secrets/released/matcher.h"
#include "agents/signin/local_secrets/strings.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::agents::local_secrets {
namespace {

// Text full of the first bytes of the values below, and of their starts,
// that holds none of them.
std::string filler(std::size_t size) {
    constexpr std::string_view words = "gh sk- ya2 gith ghp sk-ant ya29 ";
    std::string out;
    while (out.size() < size) out += words;
    out.resize(size);
    return out;
}

TEST(Matcher, AValueIsFoundWhereverItBeginsInALongText) {
    const std::vector<std::string_view> one{"ghp_k8Qw2mZr7Tn4"};
    const std::vector<std::string_view> three{"ghp_k8Qw2mZr7Tn4", "sk-ant-oat01-Xy7Pq2", "ya29.a0AfB_9z"};
    // More first pairs than are compared side by side.
    std::vector<std::string_view> many{"ghp_k8Qw2mZr7Tn4"};
    for (const auto* value : {"A1pass-word", "B2pass-word", "C3pass-word", "D4pass-word", "E5pass-word", "F6pass-word",
                              "G7pass-word", "H8pass-word", "I9pass-word", "J0pass-word", "K1pass-word", "L2pass-word",
                              "M3pass-word", "N4pass-word", "O5pass-word", "P6pass-word", "Q7pass-word", "R8pass-word"})
        many.emplace_back(value);
    struct Case {
        const char* name;
        const std::vector<std::string_view>& values;
        std::string_view value;
    };
    const Case cases[] = {
        {"one value", one, "ghp_k8Qw2mZr7Tn4"},
        {"three first pairs, the first", three, "ghp_k8Qw2mZr7Tn4"},
        {"three first pairs, the last", three, "ya29.a0AfB_9z"},
        {"many first pairs", many, "P6pass-word"},
        {"many first pairs, a token", many, "ghp_k8Qw2mZr7Tn4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matcher matcher{c.values};
        EXPECT_EQ(replaced(matcher, filler(300)), std::nullopt);
        // Every place of four blocks of sixteen and of the blocks and bytes
        // after them, before a text's end and away from it.
        for (std::size_t at = 0; at < 150; ++at) {
            SCOPED_TRACE(at);
            const std::string text = filler(at) + std::string{c.value} + filler(at % 70);
            EXPECT_EQ(replaced(matcher, text), filler(at) + "[secret hidden]" + filler(at % 70));
        }
    }
}

TEST(Matcher, ALongTextIsCopiedWholeWhereverItsCopyLies) {
    const Matcher matcher{std::vector<std::string_view>{"ghp_k8Qw2mZr7Tn4"}};
    const std::string text = filler(4000) + "ghp_k8Qw2mZr7Tn4" + filler(5000);
    const std::string hidden = "> " + filler(4000) + "[secret hidden]" + filler(5000);
    // The text at each of a page's places against one output: each byte
    // lands in every place in its page against where it is read from.
    std::string buffer(4096 + text.size(), ' ');
    std::string out;
    out.reserve(2 * text.size());
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < 4096; ++at) {
        buffer.replace(at, text.size(), text);
        // No byte of the last copy left standing where a byte is missed.
        out.assign(out.capacity(), '#');
        out = "> ";
        EXPECT_TRUE(scrub_into(matcher, std::string_view{buffer}.substr(at, text.size()), out));
        if (out != hidden && wrong++ == 0) ADD_FAILURE() << "wrong at " << at;
    }
    EXPECT_EQ(wrong, 0U);
}

// The strings a reader reads from a text's quotes, one after another: each
// closing quote opens the next, and past an escape no reader takes, the
// next quote does; a quote an escape takes ends none.
TEST(Strings, EachStringIsReadFromTheQuoteTheOneBeforeItStoppedAt) {
    using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        std::string_view text;
        char quote;
        Runs runs;
        bool open_at_end;  // the last one
    };
    const Case cases[] = {
        {R"(no strings)", '"', {}, false},
        {R"(a "b" c)", '"', {{3, 4}, {5, 7}}, true},
        {R"("x\"y" z)", '"', {{1, 5}, {6, 8}}, true},
        {R"("x\\" z)", '"', {{1, 4}, {5, 7}}, true},
        {R"("a\qb" "c")", '"', {{1, 2}, {6, 7}, {8, 9}, {10, 10}}, true},
        {R"("a\u00)", '"', {{1, 2}}, true},
        {R"("a\u00zz)", '"', {{1, 2}}, false},
        {R"("\ud83d\ude00")", '"', {{1, 13}, {14, 14}}, true},
        {R"('it\'s' x)", '\'', {{1, 3}, {5, 6}, {7, 9}}, true},
        {R"('a "b" \u0027')", '\'', {{1, 13}, {14, 14}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Strings strings{c.text, c.quote};
        Runs runs;
        for (const auto& run : strings.runs()) runs.emplace_back(run.from, run.stop);
        EXPECT_EQ(runs, c.runs);
        if (!strings.runs().empty()) {
            EXPECT_EQ(strings.open_at_end(strings.runs().back()), c.open_at_end);
        }
    }
    // A string read from a quote inside another (one an escape took) is
    // read in step with it.
    const Strings strings{R"(x "a\"b\"c" y)", '"'};
    EXPECT_EQ(strings.stop(3), 10U);
    EXPECT_EQ(strings.stop(6), 10U);
    EXPECT_EQ(strings.stop(9), 10U);
}

}  // namespace
}  // namespace corvane::agents::local_secrets
