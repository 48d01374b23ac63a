// The approved writes' readers: which fetched actions are answered and how,
// the tool calls an action becomes, and what of a tool reply is passed on.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/google/helper_writes/actions_ledger.h"
#include "agents/google/helper_writes/writes_plan.h"

namespace corvane::agents::helper_writes {
namespace {

// 32 lower-case characters, the accepted form of an account's local id; the table below tries 31
// of them and upper-case ones.
const std::string local(32, 'a');

// An action that parse accepts unless a test replaces a member. Its decided_at is the moment
// 1'700'000'000 in Unix seconds.
Json action(std::uint64_t id, Json arguments, std::string kind = "send_email") {
    return Json{{"id", id},
                {"kind", std::move(kind)},
                {"account", Json{{"local", local}, {"name", "Work"}}},
                {"arguments", std::move(arguments)},
                {"decided_at", "2023-11-14T22:13:20Z"}};
}

// An element without a usable id cannot be answered, so it gives no row; one with a good id but
// other faults gives a row holding bad_args, which can be sent back. Empty arguments and a numeric
// decided_at pass here: parse does not judge their content.
TEST(ApprovedWrites, ParseSkipsBadIdsAndRefusesBadActions) {
    auto with = [](const char* key, Json value) {
        auto element = action(7, Json::object());
        element[key] = std::move(value);
        return element;
    };
    struct Case {
        const char* what;
        Json element;
        std::optional<bool> accepted;  // none: no row at all
    };
    const Case cases[] = {
        {"plain", action(7, Json::object()), true},
        {"id 0", with("id", 0), std::nullopt},
        {"id -1", with("id", -1), std::nullopt},
        {"id 1.5", with("id", 1.5), std::nullopt},
        {"a bare string", Json("send_email"), std::nullopt},
        {"kind x", with("kind", "x"), false},
        {"arguments an array", with("arguments", Json::array()), false},
        {"local of 31", with("account", Json{{"local", std::string(31, 'a')}, {"name", "Work"}}), false},
        {"upper-case local", with("account", Json{{"local", std::string(32, 'A')}, {"name", "Work"}}), false},
        {"bad name", with("account", Json{{"local", local}, {"name", "work.mail"}}), false},
        {"no account", with("account", nullptr), false},
        {"decided_at a number", with("decided_at", 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = parse(Json{{"actions", Json::array({c.element})}});
        ASSERT_EQ(rows.size(), c.accepted ? 1u : 0u);
        // Without a row there is no rows[0] to look at.
        if (!c.accepted) continue;
        EXPECT_EQ(rows[0].id, 7u);
        EXPECT_EQ(rows[0].action.has_value(), *c.accepted);
        if (!rows[0].action) {
            EXPECT_EQ(rows[0].action.error(), "bad_args");
        }
    }

    Json many = Json::array();
    for (std::uint64_t id = 1; id <= 25; ++id) many.push_back(action(id, Json::object()));
    const auto rows = parse(Json{{"actions", many}});
    // The cap keeps the first twenty in the order received, so ids 21 to 25 are left out without
    // an error.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.back().id, 20u);
    // An `actions` that is no array, or a reply without data, reads as nothing to do.
    EXPECT_TRUE(parse(Json{{"actions", Json::object()}}).empty());
    EXPECT_TRUE(parse(nullptr).empty());
}

TEST(ApprovedWrites, PlansBecomeTheExtensionsToolCalls) {
    // The blanks around the subject are deliberate: they are passed on unchanged, although a
    // subject of nothing but blanks is refused.
    const Json mail{{"to", {"ann@x.org"}}, {"subject", " Hi "}, {"body", "b"}};
    // Takes `base` by value, so `mail` stays as it was and calls can be nested to change two
    // members.
    auto with = [&](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    struct Case {
        const char* what;
        std::string kind;
        Json arguments;
        std::string expected;  // tool, a blank and the arguments; or the word
    };
    // Optional members that are empty are left out of the call, as with cc, reply_to and
    // description, while an empty `to` refuses the whole action. The address limit is tried on
    // both sides: "@x.org" has 6 bytes, so 249 letters make 255 and are refused, and 248 make 254
    // and pass. A video of false adds no member; any non-boolean is refused.
    const Case cases[] = {
        {"send", "send_email", mail, R"(gmail_send {"to":["ann@x.org"],"subject":" Hi ","body":"b"})"},
        {"empty reply_to", "send_email", with(mail, "reply_to", ""), R"(gmail_send {"to":["ann@x.org"],"subject":" Hi ","body":"b"})"},
        {"reply", "send_email", with(with(mail, "reply_to", "t1"), "cc", {"c@x.org"}),
         R"(gmail_createDraft {"to":["ann@x.org"],"subject":" Hi ","body":"b","cc":["c@x.org"],"threadId":"t1"} draft)"},
        {"empty cc", "send_email", with(mail, "cc", Json::array()), R"(gmail_send {"to":["ann@x.org"],"subject":" Hi ","body":"b"})"},
        {"empty to", "send_email", with(mail, "to", Json::array()), "bad_args"},
        {"no to", "send_email", with(mail, "to", nullptr), "bad_args"},
        {"address with a space", "send_email", with(mail, "to", {"a b@x.org"}), "bad_args"},
        {"address with a no-break space", "send_email", with(mail, "to", {"a\u00a0b@x.org"}), "bad_args"},
        {"address without @", "send_email", with(mail, "cc", {"ann"}), "bad_args"},
        {"address of 255 bytes", "send_email", with(mail, "to", {std::string(249, 'a') + "@x.org"}), "bad_args"},
        {"address of 254 bytes", "send_email", with(mail, "to", {std::string(248, 'a') + "@x.org"}),
         R"(gmail_send {"to":[")" + std::string(248, 'a') + R"(@x.org"],"subject":" Hi ","body":"b"})"},
        {"blank subject", "send_email", with(mail, "subject", "  \t"), "bad_args"},
        {"reply_to a number", "send_email", with(mail, "reply_to", 3), "bad_args"},
        {"kind x", "x", mail, "bad_args"},
        {"event", "create_event", Json{{"title", "T"}, {"start", "s"}, {"end", "e"}, {"video", true},
                                       {"description", ""}, {"attendees", {"b@x.org"}}},
         R"(calendar_createEvent {"summary":"T","start":{"dateTime":"s"},"end":{"dateTime":"e"},"attendees":["b@x.org"],"addGoogleMeet":true})"},
        {"event without video", "create_event", Json{{"title", "T"}, {"start", "s"}, {"end", "e"}, {"video", false},
                                                     {"description", "d"}},
         R"(calendar_createEvent {"summary":"T","start":{"dateTime":"s"},"end":{"dateTime":"e"},"description":"d"})"},
        {"video yes", "create_event", Json{{"title", "T"}, {"start", "s"}, {"end", "e"}, {"video", "yes"}}, "bad_args"},
        {"no end", "create_event", Json{{"title", "T"}, {"start", "s"}}, "bad_args"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto planned = plan(c.kind, c.arguments);
        // Folds the three outcomes into one string: the call, the call marked " draft" when a
        // second call must send it, or the error word. The arguments are compared as dumped text,
        // so their order is checked too.
        const std::string shown = planned ? planned->tool + " " + planned->arguments.dump() + (planned->by_draft ? " draft" : "")
                                          : planned.error();
        EXPECT_EQ(shown, c.expected);
    }
}

TEST(ApprovedWrites, ResultsKeepShortPlainValuesAndSecureLinks) {
    struct Case {
        WriteKind kind;
        std::string reply, result;
    };
    // A value that does not qualify is dropped by itself and the rest is kept, so the worst reply
    // gives {} and not an error. Blanks at the ends are trimmed; a control character inside, a
    // text of 301 characters, a blank text and a number are dropped. Of the event's two links only
    // the https one is passed on.
    const Case cases[] = {
        {WriteKind::send_email, R"({"id":" m1 ","threadId":"t1","x":1})", R"({"id":"m1","thread_id":"t1"})"},
        {WriteKind::create_event, R"({"id":"e1","htmlLink":"http://c/e1","hangoutLink":"https://meet/x"})",
         R"({"event_id":"e1","meet_link":"https://meet/x"})"},
        {WriteKind::create_event, "not json", "{}"},
        {WriteKind::send_email, R"({"id":"a\u0085b","threadId":")" + std::string(301, 't') + R"("})", "{}"},
        {WriteKind::send_email, R"({"id":"   ","threadId":7})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(result_of(c.kind, c.reply).dump(), c.result);
    }
    // The presence of an `error` member in an object decides, even when its value is null; the
    // same word inside an array means nothing.
    EXPECT_TRUE(failed(R"({"error":null})"));
    EXPECT_FALSE(failed(R"(["error"])"));
    EXPECT_EQ(answer_body(7, std::unexpected(std::string{"bad_args"})).dump(), R"({"id":7,"ok":false,"error":"bad_args"})");
    EXPECT_EQ(answer_body(7, Json::object()).dump(), R"({"id":7,"ok":true,"result":{}})");
}

TEST(ApprovedWrites, DecisionTimesReadWithAnyOffset) {
    EXPECT_EQ(rfc3339_seconds("2023-11-14T22:13:20Z"), 1'700'000'000);
    // 00:13:20 at +02:00 is 22:13:20 UTC on the day before, and the half second is cut off, which
    // gives the same number as the first line.
    EXPECT_EQ(rfc3339_seconds("2023-11-15T00:13:20.5+02:00"), 1'700'000'000);
    EXPECT_EQ(rfc3339_seconds("2023-11-14 22:13:20z"), 1'700'000'000);
    // A time without an offset is refused rather than taken as UTC, and so is a month 13.
    for (const char* bad : {"2023-11-14T22:13:20", "2023-11-14", "yesterday", "2023-13-14T22:13:20Z", ""})
        EXPECT_EQ(rfc3339_seconds(bad), std::nullopt) << bad;
}

TEST(ApprovedWrites, TheLedgerKeepsAWeekAndTwoThousandEntries) {
    Ledger ledger;
    const std::int64_t now = 1'700'000'000;
    // One second older than the ledger keeps entries, so prune drops it by age.
    ledger.mark_running(1, "o", 2, now - ledger_keep.count() - 1);
    // Ids 2 to 2002 are 2001 entries, one more than the cap. Once id 3 has moved to the back, id 2
    // is at the front and is the one that goes.
    for (std::uint64_t id = 2; id <= 2002; ++id) ledger.set_answer(id, "o", 2, now, R"({"id":1})");
    ledger.mark_running(3, "o", 2, now);  // moves to the back
    ledger.prune(now);
    ASSERT_EQ(ledger.entries().size(), ledger_most);
    EXPECT_EQ(ledger.find(1, "o", 2), nullptr);
    EXPECT_EQ(ledger.find(2, "o", 2), nullptr);  // the stalest past the cap
    ASSERT_NE(ledger.find(3, "o", 2), nullptr);
    // Marking an action as running clears the answer it had before.
    EXPECT_FALSE(ledger.find(3, "o", 2)->answer);
    EXPECT_EQ(ledger.find(4, "o", 3), nullptr);  // another owner's action is another action

    auto again = Ledger::parse(ledger.to_bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries(), ledger.entries());
    // A file is refused whole and not read in part: a wrong version, missing fields, a repeated
    // member, a negative zero, a fractional time or an answered entry without its answer each make
    // parse fail.
    for (const char* bad : {"", "{}", R"({"version":2,"actions":[]})", R"({"version":1,"actions":[{"id":1}]})",
                            R"({"version":1,"actions":[],"actions":[]})",
                            R"({"version":1,"actions":[{"id":-0,"origin":"o","owner":2,"at":1,"state":"running"}]})",
                            R"({"version":1,"actions":[{"id":1,"origin":"o","owner":2,"at":1.5,"state":"running"}]})",
                            R"({"version":1,"actions":[{"id":1,"origin":"o","owner":2,"at":1,"state":"answered"}]})"})
        EXPECT_FALSE(Ledger::parse(bad)) << bad;
}

TEST(ApprovedWrites, TheLedgerFileKeepsItsBytes) {
    // Values at the edges have to survive reading and writing: an escaped quote, the largest
    // unsigned 64-bit id, which a double could not hold exactly, an owner of 0 and a time before
    // 1970.
    constexpr std::string_view bytes =
        R"({"version":1,"actions":[{"id":7,"origin":"https://a\"b","owner":2,"at":-5,"state":"running"},)"
        R"({"id":18446744073709551615,"origin":"o","owner":0,"at":9,"state":"answered","answer":{"ok":true,"n":[1]}}]})";
    const auto ledger = Ledger::parse(bytes);
    ASSERT_TRUE(ledger);
    // The answer is held as JSON text, not as a parsed value, so it can be posted again as it was
    // saved.
    EXPECT_EQ(ledger->entries().at(1).answer, R"({"ok":true,"n":[1]})");
    EXPECT_EQ(ledger->to_bytes(), bytes);
    // Other members are dropped and the answer is written compactly.
    const auto spaced = Ledger::parse(
        R"({"version":1,"actions":[{"x":1,"state":"answered","answer":{ "ok" : false },"at":3,"owner":4,"origin":"o","id":5}]})");
    ASSERT_TRUE(spaced);
    // Members come out in one fixed order, whatever order they were read in.
    EXPECT_EQ(spaced->to_bytes(),
              R"({"version":1,"actions":[{"id":5,"origin":"o","owner":4,"at":3,"state":"answered","answer":{"ok":false}}]})");
}

}  // namespace
}  // namespace corvane::agents::helper_writes
