// The brief order's arguments, its failure words, and what its model run
// reads and answers per task.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/brief/ask/ask.h"
#include "agents/mail/watch/brief/brief.h"
#include "agents/mail/watch/brief/brief_answer.h"

namespace corvane::agents::brief {
namespace {

// Feeds in-memory JSON through the steps of a brief order and compares exact results, with no
// model run and no file. The arguments become an Ask, the Ask's task picks the answer's schema and
// the text shown to the model, and the model's answer is cut down to what gets posted. A separate
// table covers the words for failures. The tests share this account id and the small builders, and
// keep no state between them, so their order does not matter.
constexpr std::string_view local = "0123456789abcdef0123456789abcdef";

// Counts pieces, not bytes: 4,000 times "é" is 8,000 bytes but 4,000 characters, which is how the
// limit cases tell the two ways of counting apart.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Starts from four members that pass for a task such as "brief" and lays `more` over them by key.
// A key already there is replaced, as with "words", and a new one such as "prior" is added. A
// member cannot be taken away through `more`.
Json order_args(std::string_view task, Json more = Json::object()) {
    Json args{{"account", local}, {"message", "m-1_A"}, {"task", task}, {"words", "w"}};
    for (auto& [key, value] : more.items()) args[key] = value;
    return args;
}

TEST(BriefArgs, AreReadStrictly) {
    struct Case {
        std::string_view name;
        Json args;
        bool ok;
    };
    // Lengths are counted in characters: "é" is two bytes.
    const Case cases[] = {
        {"brief", order_args("brief"), true},
        {"every reply task", order_args("no"), true},
        {"call", order_args("call", {{"prior", "so far"}}), true},
        {"empty prior", order_args("shorter", {{"prior", ""}}), true},
        {"prior of 4,000", order_args("no", {{"prior", repeated("é", 4'000)}}), true},
        {"prior of 4,001", order_args("no", {{"prior", repeated("é", 4'001)}}), false},
        {"prior not a string", order_args("no", {{"prior", 1}}), false},
        {"words of 4,096", order_args("brief", {{"words", repeated("é", 4'096)}}), true},
        {"words of 4,097", order_args("brief", {{"words", repeated("é", 4'097)}}), false},
        {"blank words", order_args("brief", {{"words", " \n "}}), false},
        {"the old task word", order_args("do"), false},
        {"a task in other case", order_args("Brief"), false},
        {"prior on brief", order_args("brief", {{"prior", "p"}}), false},
        {"question on no", order_args("no", {{"question", "q"}}), false},
        {"unknown member", order_args("brief", {{"extra", 1}}), false},
        {"ask without question", order_args("ask"), false},
        {"blank question", order_args("ask", {{"question", "   "}}), false},
        {"question not a string", order_args("ask", {{"question", 5}}), false},
        {"question of 500", order_args("ask", {{"question", repeated("é", 500)}}), true},
        {"question of 501", order_args("ask", {{"question", repeated("é", 501)}}), false},
        {"question with a line feed", order_args("ask", {{"question", "a\nb"}}), false},
        {"question with a bell", order_args("ask", {{"question", "a\u0007b"}}), false},
        {"message of 128", order_args("brief", {{"message", repeated("a", 128)}}), true},
        {"message of 129", order_args("brief", {{"message", repeated("a", 129)}}), false},
        {"message with a dot", order_args("brief", {{"message", "a.b"}}), false},
        {"account in upper case", order_args("brief", {{"account", "0123456789ABCDEF0123456789abcdef"}}), false},
        {"not an object", Json::array({"brief"}), false},
    };
    // A refusal gives the same word whatever was wrong, so the trace name is what tells a failing
    // row from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ask = read_args(c.args);
        EXPECT_EQ(ask.has_value(), c.ok);
        if (!ask) {
            EXPECT_EQ(ask.error(), "bad_args");
        }
    }
}

// Whole Asks are compared, so a member not named here, such as the prior, must come back at its
// default. The words keep their outer blanks and the prior its line ending, while " why? " becomes
// "why?".
TEST(BriefArgs, KeepWordsAndPriorAsSentAndTrimTheQuestion) {
    const auto ask = read_args(order_args("ask", {{"words", " w "}, {"question", " why? "}}));
    ASSERT_TRUE(ask);
    EXPECT_EQ(*ask, (Ask{.account = std::string{local}, .message = "m-1_A", .task = "ask", .words = " w ",
                         .question = "why?"}));
    const auto reply = read_args(order_args("shorter", {{"prior", " so far\r\n"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prior, " so far\r\n");
    // A question that was not sent stays absent rather than turning into empty text.
    EXPECT_EQ(reply->question, std::nullopt);
}

TEST(BriefRefusal, MapsEveryFailureToAPostedWord) {
    struct Case {
        std::string_view word, posted;
    };
    // Several inner words share one posted word: "not_owner" and "auth_changed" both become
    // "not_homed_here". Matching is exact, so "Quota" does not count as "quota" and falls to
    // "unreadable", as does a word without a row of its own such as "call_failed".
    const Case cases[] = {
        {"quota", "quota"},
        {"timeout", "timeout"},
        {"headless", "not_supported_headless"},
        {"not_owner", "not_homed_here"},
        {"auth_changed", "not_homed_here"},
        {"not_homed_here", "not_homed_here"},
        {"job_failed", "job_failed"},
        {"tool_refused", "tool_refused"},
        {"not_signed_in", "helper_not_ready"},
        {"needs_sign_in", "helper_not_ready"},
        {"account_missing", "helper_not_ready"},
        {"bad_answer", "unreadable"},
        {"call_failed", "unreadable"},
        {"Quota", "unreadable"},
        {"", "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(refusal(c.word), c.posted);
    }
}

// The dumped text is compared, so the order of the members counts as well as their values. Moving
// "required" before "type" would fail here although the schema would mean the same.
TEST(BriefSchema, EachTaskHasItsBytes) {
    EXPECT_EQ(schema_for("brief").dump(),
              R"({"type":"object","required":["summary","points","due","docs","reply"],"additionalProperties":false,)"
              R"("properties":{"summary":{"type":"string"},"points":{"type":"array","items":{"type":"string"},)"
              R"("maxItems":5},"due":{"type":"string"},"docs":{"type":"array","maxItems":3,"items":{"type":"object",)"
              R"("required":["id","summary"],"additionalProperties":false,"properties":{"id":{"type":"string"},)"
              R"("summary":{"type":"array","items":{"type":"string"},"maxItems":3}}}},"reply":{"type":"object",)"
              R"("required":["body"],"additionalProperties":false,"properties":{"body":{"type":"string"}}}}})");
    EXPECT_EQ(schema_for("ask").dump(),
              R"({"type":"object","required":["answer"],"additionalProperties":false,)"
              R"("properties":{"answer":{"type":"string"}}})");
    const std::string reply =
        R"({"type":"object","required":["body"],"additionalProperties":false,"properties":{"body":{"type":"string"}}})";
    // The reply schema is the fallback: "Ask" and "BRIEF" get it too, because the match is exact
    // and nothing is refused at this point. Refusing unknown tasks is the work of read_args.
    for (const std::string_view task : {"no", "call", "shorter", "Ask", "BRIEF"}) {
        SCOPED_TRACE(task);
        EXPECT_EQ(schema_for(task).dump(), reply);
    }
    EXPECT_EQ(string_list(7).dump(), R"({"type":"array","items":{"type":"string"},"maxItems":7})");
}

// Builds the kept form through text_only, as a real read would be kept, and value() throws if that
// gives nothing, so a broken sample cannot pass unnoticed.
Json kept_read() {
    return text_only(Json::parse(R"({"message":{"id":"m1","from":{"name":"Ann","email":"a@x"},"subject":"Hi",
        "body":"Hello"},"docs":[{"kind":"document","id":"d1","title":"Plan","text":"Steps"}]})"))
        .value();
}

TEST(BriefData, ShowsTheMailAndOnlyWhatTheTaskTakes) {
    // Stops right after the opening bracket, because the tasks differ from there on: a brief or a
    // reply goes on with the document's id, a question goes straight to its title.
    constexpr std::string_view head = "From: Ann <a@x>\nSubject: Hi\n\nHello\n\n--- Linked document 1 (";
    struct Case {
        std::string_view name;
        Ask ask;
        std::string data;
    };
    const auto ask_of = [](std::string task, std::optional<std::string> prior, std::optional<std::string> question) {
        return Ask{.account = std::string{local}, .message = "m1", .task = std::move(task), .words = "w",
                   .prior = std::move(prior), .question = std::move(question)};
    };
    // The cleaned prior shows the steps together: carriage returns become line feeds, the control
    // character goes, longer runs of line feeds shrink to two and the ends are trimmed. So
    // "A\r\rB" gives A and B with one blank line between them, and the four line feeds left before
    // C become two.
    const Case cases[] = {
        {"a brief ignores a prior", ask_of("brief", "p", std::nullopt),
         fmt::format("{}id d1, title: Plan) ---\nSteps", head)},
        {"a reply without prior", ask_of("no", std::nullopt, std::nullopt),
         fmt::format("{}id d1, title: Plan) ---\nSteps", head)},
        {"a cleaned prior", ask_of("shorter", "\r\nA\r\rB\n\n\n\u0001\nC  ", std::nullopt),
         fmt::format("{}id d1, title: Plan) ---\nSteps\n\nThe suggested reply so far:\n\nA\n\nB\n\nC", head)},
        {"a question without ids", ask_of("ask", std::nullopt, "why?"),
         fmt::format("{}title: Plan) ---\nSteps\n\nThe question:\n\nwhy?", head)},
    };
    const auto kept = kept_read();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data_for(c.ask, kept), c.data);
    }
}

// The result has a fixed order whatever order the model answered in: the brief that arrives as
// reply, docs, due, points, summary leaves as summary, points, due, docs, reply. Unknown members
// are dropped, the reply's subject among them. A missing member, or a body or answer that is not a
// string, gives no result.
TEST(BriefAnswer, TakesWhatTheTaskNeedsInItsOrder) {
    const oneshot::Setting setting{.model = "gemini-3.8-flash", .effort = "low"};
    // Left open at the end so that a case can add its own member and close it. It is passed to fmt
    // as an argument, so its braces stay single, while those in the case's format strings are
    // doubled.
    constexpr std::string_view by = R"({"by":{"model":"gemini-3.8-flash","effort":"low"},)";
    struct Case {
        std::string_view task, answer;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"ask", R"({"answer":"Friday"})", fmt::format(R"({}"answer":"Friday"}})", by)},
        {"ask", R"({"answer":3})", std::nullopt},
        {"ask", R"({"body":"b"})", std::nullopt},
        {"no", R"({"body":""})", fmt::format(R"({}"body":""}})", by)},
        {"shorter", R"({"body":"ok","extra":1})", fmt::format(R"({}"body":"ok"}})", by)},
        {"call", R"({"body":1})", std::nullopt},
        {"brief",
         R"({"reply":{"subject":"s","body":"Thanks"},"extra":true,"docs":[{"id":"d1","summary":["a"]}],"due":"",)"
         R"("points":["p"],"summary":"S"})",
         fmt::format(R"({}"brief":{{"summary":"S","points":["p"],"due":"","docs":[{{"id":"d1","summary":["a"]}}],)"
                     R"("reply":{{"body":"Thanks"}}}}}})",
                     by)},
        {"brief", R"({"summary":"S","points":[],"due":"","docs":[],"reply":{"text":"t"}})", std::nullopt},
        {"brief", R"({"summary":"S","points":[],"due":"","docs":[],"reply":{"body":2}})", std::nullopt},
        {"brief", R"({"summary":"S","points":[],"due":"","docs":[],"reply":"t"})", std::nullopt},
        {"brief", R"({"summary":"S","points":[],"docs":[],"reply":{"body":"t"}})", std::nullopt},
        // Members other than the reply's body are copied as they are.
        {"brief", R"({"summary":1,"points":null,"due":"d","docs":{},"reply":{"body":"t"}})",
         fmt::format(R"({}"brief":{{"summary":1,"points":null,"due":"d","docs":{{}},"reply":{{"body":"t"}}}}}})", by)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.task, c.answer));
        const auto result = answer_of(c.task, Json::parse(c.answer), setting);
        // Turning both sides into optional text lets one check cover refusals and results, and the
        // result is not dereferenced when there is none.
        EXPECT_EQ(result ? std::optional<std::string>{result->dump()} : std::nullopt, c.result);
    }
}

}  // namespace
}  // namespace corvane::agents::brief
