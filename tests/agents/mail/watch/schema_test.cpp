// The verdict exchange of a sort on this computer: the schema's bytes, the
// data the model reads, its job and the body that carries the verdicts.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/schema.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// A held row with every header filled in; tests vary only its id, by which bodies and verdicts are
// matched.
Json held(std::string_view id) {
    return Json{{"id", id},           {"thread_id", "t"},  {"from", "Ann <ann@example.org>"}, {"subject", "Hi"},
                {"snippet", "a note"}, {"labels", {"INBOX"}}, {"received", "2026-03-01T12:00:00+00:00"}};
}

// Compared as text, because the JSON type keeps insertion order: moving a member fails here even
// though the schema would mean the same.
TEST(TriageSchema, KeepsItsMemberOrder) {
    EXPECT_EQ(
        triage_schema().dump(),
        R"({"type":"object","required":["rows"],"additionalProperties":false,"properties":{"rows":{"type":"array","maxItems":25,)"
        R"("items":{"type":"object","additionalProperties":false,"required":["id","kind","needs_you","urgent","line","due_words",)"
        R"("due_date","group","want_body"],"properties":{"id":{"type":"string"},"kind":{"type":"string","enum":["person",)"
        R"("newsletter","promotion","notification","receipt","other"]},"needs_you":{"type":"boolean"},"urgent":{"type":"boolean"},)"
        R"("line":{"type":"string","maxLength":120},"due_words":{"type":"string","maxLength":40},"due_date":{"type":"string",)"
        R"("maxLength":10},"group":{"type":"string","maxLength":60},"want_body":{"type":"boolean"}}}}}})");
}

// Bodies are matched by id: "b" gets its text, while "z" belongs to no row and leaves no trace.
// The row whose id is a number still goes to the model, without a body.
TEST(TriageJob, CarriesTheModelRowsAndBodiesAsked) {
    const std::vector<Json> rows = {held("a"), held("b"), Json{{"id", 3}}};
    const BodyTexts bodies = {{"b", "the body"}, {"z", "unused"}};
    auto expected = Json::array({model_row(rows[0]), model_row(rows[1]), model_row(rows[2])});
    expected[1]["body"] = "the body";
    EXPECT_EQ(triage_data(rows, &bodies), expected.dump());
    // These two checks pin the places inside the row: the id comes first and the body last, after
    // the headers.
    EXPECT_EQ(Json::parse(triage_data(rows, &bodies))[1].items().begin().key(), "id");
    EXPECT_EQ(std::prev(Json::parse(triage_data(rows, &bodies))[1].end()).key(), "body");
    // A null pointer stands for no bodies at all, and the rows then carry no "body" member.
    EXPECT_EQ(triage_data(rows, nullptr), Json::array({model_row(rows[0]), model_row(rows[1]), model_row(rows[2])}).dump());

    // The prompt keeps its outer spaces, which shows that the words are handed on untrimmed.
    const auto job = triage_job(oneshot::Setting{"gemini-3.8-flash", "low"}, " words ", rows, nullptr);
    EXPECT_EQ(job.setting.model, "gemini-3.8-flash");
    EXPECT_EQ(job.setting.effort, "low");
    EXPECT_EQ(job.prompt, " words ");
    EXPECT_EQ(job.data, triage_data(rows, nullptr));
    EXPECT_EQ(*job.schema, triage_schema());
    EXPECT_EQ(job.limit, std::chrono::seconds(150));
    EXPECT_EQ(job.purpose, "sort");
}

TEST(TriageBody, PassesVerdictsOnCutAndTyped) {
    // 700 characters of two bytes each, 1,400 bytes in all. The cut is expected at 500 characters,
    // so counting bytes instead would give a line of half the expected length.
    std::string long_line;
    for (int i = 0; i < 700; ++i) long_line += "\u00e9";
    const std::vector<Json> rows = {held("a"), held("no-verdict"), held("b")};
    // The values are passed on without a check against the schema: "soon" for a boolean and 3 for
    // a text go through as they are. A list, like the group here, becomes null, as does the
    // missing due_date. The members want_body and extra are not sent.
    const Verdicts verdicts = {
        {"a",
         {{"id", "a"}, {"kind", "person"}, {"needs_you", true}, {"urgent", "soon"}, {"line", long_line},
          {"due_words", 3}, {"group", {"x"}}, {"want_body", true}, {"extra", 1}}},
        {"b", "not an object"},
    };
    const auto body = triage_body("uid-1", "acct", oneshot::Setting{"m", "high"}, rows, verdicts);
    auto first = triage_header(rows[0]);
    first["kind"] = "person";
    first["needs_you"] = true;
    first["urgent"] = "soon";
    first["line"] = long_line.substr(0, 1000);  // 500 two-byte characters
    first["due_words"] = 3;
    first["due_date"] = nullptr;
    first["group"] = nullptr;
    // A verdict that is no object still counts as one, so "b" is sent with its header and nulls.
    // The row "no-verdict" has no entry in the map and is left out altogether.
    auto second = triage_header(rows[2]);
    for (const auto key : {"kind", "needs_you", "urgent", "line", "due_words", "due_date", "group"}) second[key] = nullptr;
    const Json expected{{"machine_uid", "uid-1"},
                        {"account", "acct"},
                        {"by", {{"model", "m"}, {"effort", "high"}}},
                        {"rows", {first, second}}};
    EXPECT_EQ(body.dump(), expected.dump());
    // Without verdicts the rows are an empty list, not null and not absent.
    EXPECT_EQ(triage_body("u", "a", oneshot::Setting{"m", "low"}, rows, {})["rows"], Json::array());
}

}  // namespace
}  // namespace corvane::agents::watch
