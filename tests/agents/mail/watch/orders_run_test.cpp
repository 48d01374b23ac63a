// The reading orders in the program assembled through its setup: the real
// order runner checks them and hands them to the mail watch, each read runs
// in one direct run of the extension's stand-in on the published MCP SDK,
// and the fake platform takes the later answers.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/reads.h"
#include "agents/mail/watch/state/state.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/worker.h"
#include "rt/random_id.h"
#include "support/gmail_raw.h"
#include "watch_program.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

const Json metadata{{"id", "m1"},
                    {"threadId", "t1"},
                    {"from", "Ann <ANN@x.org>"},
                    {"subject", "Lunch"},
                    {"date", "Sun, 1 Mar 2026 10:30:00 +0100"},
                    {"snippet", "See you"},
                    {"labelIds", {"UNREAD", "IMPORTANT", "INBOX"}}};

class OrdersRun : public fixture::WatchProgram {
protected:
    // The runner's answer now, or none when the order was left to answer later.
    std::optional<std::string> order(std::uint64_t id, std::string kind, Json args) {
        orders::Order sent{.id = id, .kind = orders::order_kind_of(kind), .args = std::move(args)};
        const auto now = finish(orders::run(app(), std::move(sent), context()));
        if (!now) return std::nullopt;
        return orders::to_json(*now).dump();
    }
    // The answer posted for order `id`, without its uid and id.
    std::string answer(std::uint64_t id) {
        // Goes through the posted results again on each round and skips those with another id, so
        // answers may arrive in any order. The first match wins, so an id used twice in one test
        // would give the older answer again.
        std::string found;
        const bool posted = support::pump_until([&] {
            for (const auto& request : sent(orders::result_path)) {
                auto body = Json::parse(request.body);
                if (body["id"] != id) continue;
                // Without these two members the expected text holds just the outcome.
                body.erase("uid");
                body.erase("id");
                found = body.dump();
                return true;
            }
            return false;
        });
        // A function that returns a value cannot use ASSERT, so a missing answer is recorded as a
        // failure and empty text goes back to the caller.
        EXPECT_TRUE(posted) << "order " << id << " was not answered";
        return found;
    }
    Json page(std::string query, std::string page) {
        return Json{{"account", local_}, {"query", std::move(query)}, {"page", std::move(page)}};
    }
    bool logged(std::string_view text) {
        // Taking the messages empties the capture. They are gathered in lines_ so that a later
        // call still finds a line that an earlier call took out.
        for (auto& line : logs_.take_messages()) lines_.push_back(std::move(line));
        return std::ranges::any_of(lines_, [&](const std::string& line) { return line.contains(text); });
    }
    // Changes a copy, so the fixture's own sign-in keeps its user.
    [[nodiscard]] auth::AuthContext without_user() {
        auto out = context();
        out.user_id.reset();
        return out;
    }

    std::vector<std::string> lines_;
};

TEST_F(OrdersRun, APageSearchesTheInboxAndAnswersOneRowPerMessage) {
    // The first page holds what must be left out: m1 a second time, an id with a dot, an entry
    // without an id, and m2, whose read comes back under another id. One row remains. A next token
    // with a space in it is not passed on and becomes null.
    scenario_.set(Json{
        {"tools",
         {{"gmail_search",
           {{"$by", "pageToken"},
            {"*",
             {{"messages", Json::array({{{"id", "m1"}}, {{"id", "m1"}}, {{"id", "a.b"}}, {{"id", "m2"}}, {{"x", 1}}})},
              {"nextPageToken", "has space"}}},
            {"CAE-tok", {{"nextPageToken", "n-2"}}}}},
          {"gmail_get", {{"$by", "messageId"}, {"m1", metadata}, {"m2", {{"id", "other"}}}}}}}});

    // A query of blanks searches "in:inbox", and no pageToken is sent for the first page. In the
    // row, the address is put in lower case and 10:30 at +0100 becomes 09:30 at +00:00.
    EXPECT_EQ(order(7, "google_mail_page", page("   ", "")), std::nullopt);
    EXPECT_EQ(answer(7),
              R"({"ok":true,"result":{"messages":[{"id":"m1","thread_id":"t1",)"
              R"("from":{"name":"Ann","email":"ann@x.org"},"subject":"Lunch","snippet":"See you",)"
              R"("received":"2026-03-01T09:30:00+00:00","unread":true,"important":true}],"next":null}})");
    // The query is trimmed before it is sent. A response without a message list is an empty page,
    // not a failure, and its next token still counts.
    EXPECT_EQ(order(8, "google_mail_page", page(" from:ann ", "CAE-tok")), std::nullopt);
    EXPECT_EQ(answer(8), R"({"ok":true,"result":{"messages":[],"next":"n-2"}})");

    // m1 is fetched once although the search named it twice, and "a.b" is not fetched at all.
    EXPECT_EQ(tools(), (std::vector<std::string>{
                           R"(gmail_search {"query":"in:inbox","maxResults":25})",
                           R"(gmail_get {"messageId":"m1","format":"metadata"})",
                           R"(gmail_get {"messageId":"m2","format":"metadata"})",
                           R"(gmail_search {"query":"from:ann","maxResults":25,"pageToken":"CAE-tok"})",
                       }));
    const auto starts = scenario_.starts();
    // One run per order: the first made three tool calls within a single start.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["env"]["WORKSPACE_FEATURE_OVERRIDES"], read_only_features());
}

TEST_F(OrdersRun, AFailedMessageReadFailsTheWholePage) {
    scenario_.set(Json{{"tools",
                        {{"gmail_search", {{"messages", Json::array({{{"id", "m1"}}, {{"id", "m2"}}})}}},
                         {"gmail_get", {{"$by", "messageId"}, {"m1", metadata}, {"m2", {{"$error", "invalid_grant"}}}}}}}});
    // m1 could be read, yet its row is not answered, so a page cut short by an error cannot pass
    // for a complete one. A message that comes back under another id is different: it is merely
    // left out.
    EXPECT_EQ(order(9, "google_mail_page", page("", "")), std::nullopt);
    EXPECT_EQ(answer(9), R"({"ok":false,"error":"needs_sign_in"})");
    EXPECT_TRUE(logged("google watch: a mail page for account " + local_ + " was not read (needs_sign_in)"));
}

TEST_F(OrdersRun, TheRunnerRefusesBeforeAnyRun) {
    // A fresh random id, so it belongs to no account set up here.
    const auto stranger = rt::random_hex();
    struct Case {
        std::string kind;
        Json args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"google_mail_page", page("", "a b"), R"({"ok":false,"error":"bad_args"})"},
        {"google_mail_page", page("in:\x01", ""), R"({"ok":false,"error":"bad_args"})"},
        {"google_mail_read", Json{{"account", local_}, {"message", "a.b"}}, R"({"ok":false,"error":"bad_args"})"},
        {"google_mail_page", Json{{"account", stranger}, {"query", ""}, {"page", ""}},
         R"({"ok":false,"error":"not_homed_here"})"},
        {"google_mail_read", Json{{"account", stranger}, {"message", "m1"}}, R"({"ok":false,"error":"not_homed_here"})"},
        // No watch runs for the account, so its calendar is not read here.
        {"google_calendar_range",
         Json{{"account", local_}, {"from", "2030-01-01T00:00:00Z"}, {"to", "2030-01-02T00:00:00Z"}},
         R"({"ok":false,"error":"not_homed_here"})"},
        {"google_check_now", Json{{"account", local_}}, R"({"ok":false,"error":"not_homed_here"})"},
    };
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // The answer comes straight from the runner. Had the order been handed on, order() would
        // return nothing and the comparison would fail.
        EXPECT_EQ(order(++id, c.kind, c.args), c.answer);
    }
    // Shows that the refusals were decided without starting the extension.
    EXPECT_TRUE(scenario_.starts().empty());
}

TEST_F(OrdersRun, EachOrderWordsARefusedRunItsOwnWay) {
    // The begin functions are called directly because the runner already turns away an account it
    // does not know, and these words would not be reached through it.
    const auto stranger = rt::random_hex();
    // Another person's account reaches the run, which refuses it.
    begin_page(app(), 31, stranger, "", "", context());
    begin_read(app(), 32, stranger, "m1", context());
    begin_range(app(), 33, stranger, 1'900'000'000, 1'900'086'400, context());
    // A sign-in without a user id starts no run at all.
    begin_page(app(), 34, local_, "", "", without_user());
    begin_read(app(), 35, local_, "m1", without_user());
    begin_range(app(), 36, local_, 1'900'000'000, 1'900'086'400, without_user());
    // In the order of the ids 31 to 36: page, read and range for the stranger, then the same three
    // without a user. A range posts the run's own word both times. A page turns "not_owner" into
    // "not_homed_here" but keeps "auth_changed", and a read posts "not_homed_here" for both.
    const std::vector<std::string> words = {"not_homed_here", "not_homed_here", "not_owner",
                                            "auth_changed",   "not_homed_here", "auth_changed"};
    for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(answer(31 + i), R"({"ok":false,"error":")" + words[i] + R"("})") << "order " << 31 + i;
    EXPECT_TRUE(scenario_.starts().empty());
    // The log keeps the run's own word, although order 32 was answered with "not_homed_here".
    EXPECT_TRUE(logged("google watch: a message for account " + stranger + " was not read (not_owner)"));
    // A run that never started leaves the event details' store alone.
    auto& joins = JOINS();
    std::lock_guard lock{joins.mutex};
    EXPECT_FALSE(joins.accounts && joins.accounts->contains(stranger));
}

TEST_F(OrdersRun, AReadAnswersTheMessageWithAtMostThreeDocumentsAndKeepsItForBriefs) {
    // Five links, of which three are read as documents: the first two and the sheet. The Drive
    // file is not read and takes up no place, and the last document comes after the limit of three
    // is reached.
    const std::string body =
        "Plan https://docs.google.com/document/d/DDDDDDDDD1/edit and https://docs.google.com/document/d/DDDDDDDDD2/edit"
        " file https://drive.google.com/file/d/FFFFFFFFF1/view sheet https://docs.google.com/spreadsheets/d/"
        "SSSSSSSSS1/edit last https://docs.google.com/document/d/DDDDDDDDD4/edit";
    Json full = metadata;
    full["body"] = body;
    const auto raw = support::gmail_raw(
        "Cc: Dee <dee@w.org>\r\nSubject: Lunch\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Plan</p>\r\n");
    // The two failing documents report in different ways: one as a tool error, the other as
    // ordinary text that holds an error object. Both must end as an error word and not as the
    // document's text.
    scenario_.set(Json{
        {"tools",
         {{"gmail_get",
           {{"$by", "messageId"},
            {"m1", {{"$by", "format"}, {"full", full}, {"raw", {{"id", "m1"}, {"raw", raw}}}}},
            {"m2", {{"$by", "format"}, {"full", Json{{"id", "m2"}, {"body", "x"}}}, {"raw", {{"$error", "boom"}}}}},
            {"m3", {{"id", "m4"}}}}},
          {"docs_getText",
           {{"$by", "documentId"}, {"DDDDDDDDD1", {{"$text", "The plan."}}}, {"DDDDDDDDD2", {{"$error", "Permission denied"}}}}},
          {"sheets_getText", {{"$text", R"({"error":"Requested entity was not found."})"}}}}}});

    EXPECT_EQ(order(41, "google_mail_read", Json{{"account", local_}, {"message", "m1"}}), std::nullopt);
    const auto read = Json::parse(answer(41));
    ASSERT_EQ(read["ok"], true) << read.dump();
    const auto& result = read["result"];
    EXPECT_EQ(result.begin().key(), "message");
    // The copy recipients and the HTML come from the raw form, since the full form set above has
    // neither.
    EXPECT_EQ(result["message"]["cc"].dump(), R"([{"name":"Dee","email":"dee@w.org"}])");
    EXPECT_EQ(result["message"]["html"], "<p>Plan</p>\r\n");
    // The limit applies to the documents read, not to the links listed.
    EXPECT_EQ(result["message"]["links"].size(), 5u);
    std::vector<std::string> docs;
    for (const auto& doc : result["docs"])
        docs.push_back(doc["id"].get<std::string>() + " " + doc["text"].get<std::string>() + " " + doc["error"].dump());
    EXPECT_EQ(docs, (std::vector<std::string>{"DDDDDDDDD1 The plan. null", R"(DDDDDDDDD2  "no_access")",
                                              R"(SSSSSSSSS1  "not_found")"}));
    // The message comes first in both forms, then the documents one after another in the order of
    // their links.
    EXPECT_EQ(tools(), (std::vector<std::string>{
                           R"(gmail_get {"messageId":"m1","format":"full"})",
                           R"(gmail_get {"messageId":"m1","format":"raw"})",
                           R"(docs_getText {"documentId":"DDDDDDDDD1"})",
                           R"(docs_getText {"documentId":"DDDDDDDDD2"})",
                           R"(sheets_getText {"spreadsheetId":"SSSSSSSSS1"})",
                       }));
    const auto kept = brief::kept(local_, "m1", clock_of(app()));
    ASSERT_TRUE(kept);
    // What is kept for briefs is the answer passed through text_only, so a brief works from the
    // same read that was posted.
    EXPECT_EQ(*kept, brief::text_only(result));

    // Without its raw form the message is still answered; a full form of
    // another message is not.
    EXPECT_EQ(order(42, "google_mail_read", Json{{"account", local_}, {"message", "m2"}}), std::nullopt);
    const auto bare = Json::parse(answer(42));
    ASSERT_EQ(bare["ok"], true) << bare.dump();
    EXPECT_EQ(bare["result"]["message"]["cc"], Json::array());
    EXPECT_EQ(bare["result"]["message"]["html"], "");
    EXPECT_EQ(bare["result"]["docs"], Json::array());
    EXPECT_EQ(order(43, "google_mail_read", Json{{"account", local_}, {"message", "m3"}}), std::nullopt);
    EXPECT_EQ(answer(43), R"({"ok":false,"error":"call_failed"})");
    // A refused read leaves nothing behind for a brief to use.
    EXPECT_FALSE(brief::kept(local_, "m3", clock_of(app())));
    // Five calls for m1, two for m2 and one for m3: once the full form turns out to be another
    // message, the raw form is not asked for.
    EXPECT_EQ(tools().size(), 8u);
}

TEST_F(OrdersRun, ARangeAnswersTheCalendarAndPutsTheEventDetailsBack) {
    const Json event{{"id", "e1"},
                     {"summary", "Review"},
                     {"start", {{"dateTime", "2030-01-01T10:00:00Z"}}},
                     {"end", {{"dateTime", "2030-01-01T11:00:00Z"}}}};
    scenario_.set(Json{{"tools", {{"calendar_listEvents", Json::array({event})}}}});
    // Called directly, since the runner refuses a calendar range while no watch runs for the
    // account. The two times are Unix seconds for the start of 1 and 2 January 2030, 86,400 apart,
    // so the event at 10:00 falls inside.
    begin_range(app(), 51, local_, 1'893'456'000, 1'893'542'400, context());
    const auto read = Json::parse(answer(51));
    ASSERT_EQ(read["ok"], true) << read.dump();
    std::vector<std::string> keys;
    // Gathers the keys in the order they were sent, so the check covers the order as well as the
    // names.
    for (const auto& [key, value] : read["result"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "events"}));
    ASSERT_EQ(read["result"]["events"].size(), 1u);
    EXPECT_EQ(read["result"]["events"][0]["id"], "e1");
    const auto calls = tools();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls[0].starts_with(R"(calendar_listEvents {"calendarId":"primary",)")) << calls[0];
    {
        auto& joins = JOINS();
        // Held just for this block, so the lock is gone before the steps below work on the same
        // store.
        std::lock_guard lock{joins.mutex};
        ASSERT_TRUE(joins.accounts);
        EXPECT_TRUE(joins.accounts->contains(local_));
    }

    // A failed read answers its word and still puts the details back.
    static_cast<void>(take_joins(local_));
    scenario_.set(Json{{"tools", {{"calendar_listEvents", {{"$error", "boom"}}}}}});
    begin_range(app(), 52, local_, 1'893'456'000, 1'893'542'400, context());
    EXPECT_EQ(answer(52), R"({"ok":false,"error":"call_failed"})");
    auto& joins = JOINS();
    std::lock_guard lock{joins.mutex};
    EXPECT_TRUE(joins.accounts->contains(local_));
}

}  // namespace
}  // namespace corvane::agents::watch
