/*
 * Checks how a mail tool's raw answers turn into the JSON that the rest of the program uses: a
 * full message record with its links, short rows for lists, and the request that asks for sorting.
 * The two fixtures, message and gmail, are filled with folded headers, encoded words and bad
 * labels. In the row tests the result of held_row is the input for triage_header, model_row and
 * sort_row, so a change to the held row shows up in those as well. Many checks compare dumped
 * text, and because Json keeps insertion order, the order of keys is part of what they fix.
 */
#include "agents/mail/watch/reading/record.h"
#include "agents/mail/watch/reading/rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

const std::string doc_a = "https://docs.google.com/document/d/AAAAAAAAAA/edit";

// Each header carries something to be normalised: an encoded name, a folded line, an upper-case
// address, and a date with an offset and a trailing comment.
Json message(std::string body) {
    return {{"id", "m1"},
            {"threadId", "t1"},
            {"from", "=?utf-8?Q?Ann_L=C3=A9e?=\r\n <ANN@x.org>"},
            {"to", "bob@y.org, Cy <cy@z.org>"},
            {"subject", "=?utf-8?B?SGk=?=\n  there"},
            {"date", "Sun, 1 Mar 2026 10:30:00 +0100 (CET)"},
            {"body", std::move(body)}};
}

TEST(MailRecord, GoldenRecord) {
    // The cc and the HTML come in as separate arguments, not from the message. The body is turned
    // into text, which loses the link's address, so the address survives in links; the HTML
    // argument is kept as it came.
    const auto made = message_of(message("<p>Plan:</p><a href=\"" + doc_a + "\">Plan</a>"), "m1", "Dee <dee@w.org>",
                                 "<p>raw</p>");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first.dump(),
              R"({"id":"m1","thread_id":"t1","from":{"name":"Ann Lée","email":"ann@x.org"},)"
              R"("to":[{"name":"","email":"bob@y.org"},{"name":"Cy","email":"cy@z.org"}],)"
              R"("cc":[{"name":"Dee","email":"dee@w.org"}],"subject":"Hi there","received":"2026-03-01T09:30:00+00:00",)"
              R"("body":"Plan:\n\nPlan","truncated":false,"html":"<p>raw</p>","html_truncated":false,)"
              R"("links":[{"kind":"document","id":"AAAAAAAAAA","url":")" + doc_a + R"(","title":"Plan"}]})");
    // The second half of the pair holds the same links as typed values, beside the JSON list in
    // the record.
    EXPECT_EQ(made->second, (std::vector<Link>{{"AAAAAAAAAA", "Plan", Kind::document}}));
}

TEST(MailRecord, OnlyForTheIdAsked) {
    auto other = message("x");
    EXPECT_FALSE(message_of(other, "m2", "", ""));
    // The id must be a string equal to the one asked for: the number 1 does not match "1", and a
    // missing id does not match "".
    other["id"] = 1;
    EXPECT_FALSE(message_of(other, "1", "", ""));
    other.erase("id");
    EXPECT_FALSE(message_of(other, "", "", ""));
    // A record is still made when just the id is usable. The thread id "a.b" comes out empty and a
    // date that is not a string gives null, while all keys stay present.
    const auto bare = message_of(Json{{"id", "m"}, {"threadId", "a.b"}, {"date", 5}}, "m", "", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->first.dump(),
              R"({"id":"m","thread_id":"","from":{"name":"","email":""},"to":[],"cc":[],"subject":"",)"
              R"("received":null,"body":"","truncated":false,"html":"","html_truncated":false,"links":[]})");
}

TEST(MailRecord, BodiesAndHtmlAtTheirCaps) {
    const auto body_of = [](std::string body) {
        auto made = message_of(message(std::move(body)), "m1", "", "");
        return std::pair{made->first["body"].get<std::string>(), made->first["truncated"].get<bool>()};
    };
    EXPECT_EQ(body_of("\r\nfirst\r\n\u200bsecond\r\n"), (std::pair{std::string{"first\nsecond"}, false}));
    EXPECT_EQ(body_of("a<br>b"), (std::pair{std::string{"a\nb"}, false}));
    // Bold tags alone do not make a body HTML, so this text keeps its tags, whereas the <br> above
    // is turned into a line break.
    EXPECT_EQ(body_of("<b>bold</b>"), (std::pair{std::string{"<b>bold</b>"}, false}));

    std::string exact;
    // 10,000 pairs make 20,000 characters in 30,000 bytes. That fits exactly, and one more
    // character sets the flag.
    for (int i = 0; i < 10'000; ++i) exact += "\u00e9e";
    EXPECT_EQ(body_of(exact), (std::pair{exact, false}));
    EXPECT_EQ(body_of(exact + "x"), (std::pair{exact, true}));

    const auto html_of = [](std::string html) {
        auto made = message_of(message("x"), "m1", "", std::move(html));
        return std::pair{made->first["html"].get<std::string>().size(), made->first["html_truncated"].get<bool>()};
    };
    // 399,999 letters and one three-byte sign are 400,000 characters. One more and the HTML is
    // dropped whole, not cut, since cut markup could end inside a tag.
    std::string html(399'999, 'h');
    html += "\u20ac";
    EXPECT_EQ(html_of(html), (std::pair{html.size(), false}));
    EXPECT_EQ(html_of(html + "h"), (std::pair{std::size_t{0}, true}));
}

// The link stands after 25,000 characters, past the 20,000 the body keeps, so it is found only if
// links are collected before the cut.
TEST(MailRecord, LinksFromTheWholeTextBeforeClipping) {
    const auto made = message_of(message(std::string(25'000, 'x') + " " + doc_a), "m1", "", "");
    EXPECT_EQ(made->first["truncated"], true);
    EXPECT_EQ(made->second.size(), 1U);
}

// The first five labels are unusable: 101 characters long, empty, holding a tab, holding a control
// character, and a number. That leaves L5 to L59, and the 129-character thread id must come out
// empty.
Json gmail(std::string_view id) {
    Json labels = Json::array();
    for (int i = 0; i < 60; ++i) labels.push_back(fmt::format("L{}", i));
    labels[0] = std::string(101, 'l');
    labels[1] = "";
    labels[2] = "a\tb";
    labels[3] = "a\u0085b";
    labels[4] = 7;
    return {{"id", id},
            {"threadId", std::string(129, 't')},
            {"from", "=?utf-8?Q?Ann?=\n   <ann@x.org>"},
            {"subject", "Sale &amp; more"},
            {"labelIds", labels},
            {"date", "Sun, 1 Mar 2026 10:30:00 +0100"},
            {"snippet", "Tom &amp; Jerry&nbsp;\n again"},
            {"to", "bob@y.org"}};
}

TEST(MailRows, MessageAndHeldRows) {
    EXPECT_FALSE(message_row(gmail("a"), "b", Snippet::with));
    auto numeric = gmail("a");
    numeric["id"] = 5;
    EXPECT_FALSE(held_row(numeric, "5"));

    const auto row = message_row(gmail("m"), "m", Snippet::without);
    ASSERT_TRUE(row);
    std::string labels;
    // 55 labels are usable and the row keeps 50 of them, L5 to L54. The bad ones do not use up
    // places.
    for (int i = 5; i < 55; ++i) labels += fmt::format("{}\"L{}\"", i == 5 ? "" : ",", i);
    // Rows only fold white space. The encoded name and the &amp; stay as they came, and decoding
    // is left to the functions that read the row.
    EXPECT_EQ(row->dump(), R"({"id":"m","thread_id":"","from":"=?utf-8?Q?Ann?= <ann@x.org>","subject":"Sale &amp; more",)"
                           R"("labels":[)" + labels + R"(],"date":"Sun, 1 Mar 2026 10:30:00 +0100"})");

    auto many = gmail("m");
    many.erase("labelIds");
    std::string thirty;
    // 30 addresses go in and 20 are kept; the comma at the end adds no empty entry.
    for (int i = 0; i < 30; ++i) thirty += fmt::format("p{}@x.org,", i);
    many["to"] = thirty;
    const auto held = held_row(many, "m");
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["labels"], Json::array());
    EXPECT_EQ((*held)["snippet"], "Tom &amp; Jerry&nbsp; again");
    EXPECT_EQ((*held)["to"].size(), 20U);
    // A "to" of the wrong type removes the key altogether. In a list, by contrast, just the entry
    // whose email is not a string is dropped.
    many["to"] = Json::object();
    EXPECT_FALSE(held_row(many, "m")->contains("to"));
    many["to"] = Json::parse(R"([{"name":"B","email":"b@y.org"},{"email":7}])");
    EXPECT_EQ((*held_row(many, "m"))["to"].dump(), R"([{"name":"B","email":"b@y.org"}])");
}

TEST(MailRows, TriageModelAndSortRows) {
    const auto held = *held_row(gmail("m"), "m");
    const auto header = triage_header(held);
    // A prefix is enough here, because the 50 labels that follow are checked in the test above.
    const std::string golden = R"({"id":"m","thread_id":"","from":{"name":"Ann","email":"ann@x.org"},)"
                               R"("subject":"Sale &amp; more","received":"2026-03-01T09:30:00+00:00","labels":["L5",)";
    EXPECT_EQ(header.dump().substr(0, golden.size()), golden);

    // Labels given as null stay null, while missing labels become an empty list, as the next check
    // shows.
    EXPECT_EQ(triage_header(Json{{"from", 5}, {"labels", nullptr}, {"date", "nope"}}).dump(),
              R"({"id":"","thread_id":"","from":{"name":"","email":""},"subject":"","received":null,"labels":null})");
    EXPECT_EQ(triage_header(Json::object())["labels"], Json::array());

    auto small = held;
    small["labels"] = Json::array({"INBOX"});
    small["cc"] = "Cy <cy@z.org>";
    small["list"] = true;
    // Entities are decoded in the snippet but not in the subject, which keeps its &amp;. This row
    // has no thread_id, unlike the sort row below.
    EXPECT_EQ(model_row(small).dump(),
              R"({"id":"m","from":{"name":"Ann","email":"ann@x.org"},"subject":"Sale &amp; more",)"
              R"("snippet":"Tom & Jerry again","labels":["INBOX"],"received":"2026-03-01T09:30:00+00:00",)"
              R"("to":[{"name":"","email":"bob@y.org"}],"cc":[{"name":"Cy","email":"cy@z.org"}],"list":true})");
    EXPECT_EQ(sort_row(small, "body").dump(),
              R"({"id":"m","thread_id":"","from":{"name":"Ann","email":"ann@x.org"},"subject":"Sale &amp; more",)"
              R"("received":"2026-03-01T09:30:00+00:00","labels":["INBOX"],"snippet":"Tom & Jerry again",)"
              R"("to":[{"name":"","email":"bob@y.org"}],"cc":[{"name":"Cy","email":"cy@z.org"}],"list":true,"body":"body"})");

    std::string long_body;
    // 2,500 pairs are 5,000 characters. The cap of 4,000 leaves 2,000 pairs of three bytes, hence
    // the 6,000 bytes in the check.
    for (int i = 0; i < 2'500; ++i) long_body += "\u00e9e";
    EXPECT_EQ(sort_row(small, long_body)["body"], long_body.substr(0, 6'000));
}

TEST(MailRows, WithHeadsAndSortBody) {
    std::vector<Json> rows;
    for (int i = 1; i <= 30; ++i) rows.push_back(Json{{"id", fmt::format("r{}", i)}});
    rows.push_back(Json{{"id", 7}});
    // A looked-up row gets its cc even when that is empty, so it differs from r3, which was not
    // looked up. The list key appears only when true.
    const auto merged = with_heads(rows, {{"r1", Heads{"", false}}, {"r2", Heads{"Cy <cy@z.org>", true}}});
    EXPECT_EQ(merged[0].dump(), R"({"id":"r1","cc":""})");
    EXPECT_EQ(merged[1].dump(), R"({"id":"r2","cc":"Cy <cy@z.org>","list":true})");
    EXPECT_EQ(merged[2].dump(), R"({"id":"r3"})");
    EXPECT_EQ(rows[0].dump(), R"({"id":"r1"})");

    std::map<std::string, std::string> texts;
    // Six rows have a text but five bodies are sent: r12 is among the 25 rows of the request and
    // still goes without one.
    for (const int i : {2, 4, 6, 8, 10, 12}) texts[fmt::format("r{}", i)] = fmt::format("body {}", i);
    const auto request = sort_body("machine", "ann", rows, texts);
    EXPECT_EQ(request["machine_uid"], "machine");
    EXPECT_EQ(request["account"], "ann");
    ASSERT_EQ(request["rows"].size(), 25U);
    std::vector<std::string> carried;
    for (const auto& row : request["rows"])
        if (row.contains("body")) carried.push_back(row["id"]);
    EXPECT_EQ(carried, (std::vector<std::string>{"r2", "r4", "r6", "r8", "r10"}));
    // The first 40 characters reach to the end of the account, which fixes the order of the
    // leading keys.
    EXPECT_EQ(request.dump().substr(0, 40), R"({"machine_uid":"machine","account":"ann")");
}

}  // namespace
}  // namespace corvane::agents::watch
