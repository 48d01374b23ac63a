// Account and body reading against the fake extension: the search pages,
// the metadata reads, the meetings, and the bodies and header facts of a
// few messages within the raw reads' budget.

#include <glib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/tools.h"
#include "rt/clock.h"
#include "tool_peer.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using peer::Reply;

// The window opens 17 minutes (1'020 s) before now, both in Unix seconds. The search query carries
// after unchanged.
constexpr ReadWindow window{.after = 1'772'365'380, .now = 1'772'366'400};

// The zero padding must match the ids the tests write out by hand: 1 gives m01 and 25 gives m25.
std::string id_of(int i) { return fmt::format("m{:02}", i); }

// Ids run on from first, so page(4, 1) holds m04 alone. A null token, the default, leaves
// nextPageToken out, which ends the paging.
Json page(int first, int count, const Json& token = Json{}) {
    Json messages = Json::array();
    for (int i = first; i < first + count; ++i) messages.push_back({{"id", id_of(i)}, {"threadId", "t"}});
    Json found{{"messages", messages}};
    if (!token.is_null()) found["nextPageToken"] = token;
    return found;
}

// The date is 09:30 UTC, earlier than window.after, and the reads below still give rows: this
// header does not decide whether a message counts as new.
Json metadata(std::string_view id) {
    return Json{{"id", id}, {"threadId", "t1"}, {"labelIds", {"INBOX", "UNREAD"}}, {"from", "Ann <ann@x.org>"},
                {"to", "bob@y.org"}, {"subject", "Hi"}, {"date", "Sun, 1 Mar 2026 10:30:00 +0100"}, {"snippet", "hello"}};
}

// Swaps the two characters that differ in the URL-safe alphabet and drops the padding: the single
// byte "a" encodes as YQ== and comes out as YQ.
std::string base64url(std::string_view bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // The copy has to come before g_free, since GLib hands over a buffer that the caller must
    // release.
    std::string text{encoded};
    g_free(encoded);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Replies are scripted in the order the calls are expected: one search, 25 metadata reads and one
// calendar call make 27. The ids m26 to m30 are found but not asked for.
TEST(ReadAccount, ThirtyNewMessagesGiveTwentyFiveReads) {
    std::vector<Reply> replies{peer::answer(page(1, 30))};
    for (int i = 1; i <= 25; ++i) replies.push_back(peer::answer(metadata(id_of(i))));
    replies.push_back(peer::answer(Json{}));
    peer::ToolPeer tools{replies};
    KnownEvents known;
    const auto read = tools.run(read_account(tools.mcp(), window, {}, known, Snippet::without));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 27u);
    EXPECT_EQ(calls[0].dump(), R"({"name":"gmail_search","arguments":{"query":"after:1772365380",)"
                               R"("labelIds":["INBOX"],"maxResults":50}})");
    EXPECT_EQ(calls[1]["arguments"].dump(), R"({"messageId":"m01","format":"metadata"})");
    EXPECT_EQ(calls[26]["name"], "calendar_listEvents");
    EXPECT_EQ(read.read.size(), 25u);
    EXPECT_EQ(read.read.back(), "m25");
    EXPECT_EQ(read.rows.size(), 25u);
    EXPECT_EQ(read.held.size(), 25u);
    // Every call succeeded, yet five of the 30 found messages were left, and that alone makes the
    // reading incomplete.
    EXPECT_FALSE(read.complete);
    EXPECT_FALSE(read.needs_sign_in);
    // A null reply from the calendar gives an empty list, which differs from no value: the latter
    // stands for a calendar that was not read.
    EXPECT_EQ(read.meetings, std::vector<Json>{});
    EXPECT_FALSE(read.calendar.has_value());
}

TEST(ReadAccount, SignInTroubleStopsTheReadingAtOnce) {
    {
        // The third metadata read fails, so the calls are the search and m01 to m03. Neither m04,
        // m05 nor the calendar is asked for.
        peer::ToolPeer tools{{peer::answer(page(1, 5)), peer::answer(metadata("m01")), peer::answer(metadata("m02")),
                              peer::text("Invalid authentication credentials", true)}};
        KnownEvents known;
        const auto read = tools.run(read_account(tools.mcp(), window, {}, known, Snippet::with));
        EXPECT_EQ(tools.calls().size(), 4u);
        EXPECT_EQ(read.rows.size(), 2u);
        // What was read before the failure is kept, while m03 stays out of the list because its
        // own read failed.
        EXPECT_EQ(read.read, (std::vector<std::string>{"m01", "m02"}));
        EXPECT_TRUE(read.needs_sign_in);
        EXPECT_FALSE(read.complete);
        EXPECT_FALSE(read.meetings.has_value());
    }
    {
        // Here the search itself fails, so one call is made and nothing is kept.
        peer::ToolPeer tools{{peer::text("invalid_grant", true)}};
        KnownEvents known;
        const auto read = tools.run(read_account(tools.mcp(), window, {}, known, Snippet::with));
        EXPECT_EQ(tools.calls().size(), 1u);
        EXPECT_TRUE(read.needs_sign_in);
        EXPECT_TRUE(read.read.empty());
        EXPECT_FALSE(read.meetings.has_value());
    }
}

TEST(ReadAccount, PagesTokensAndIdsPassedOver) {
    // The page holds m01 to m03, then three entries to pass over: a repeated id, an id with a
    // space and an id that is not a string.
    Json first = page(1, 3, "t1");
    first["messages"].push_back({{"id", "m01"}});
    first["messages"].push_back({{"id", "bad id"}});
    first["messages"].push_back({{"id", 5}});
    // The second page's token has 513 characters and is not followed, so the third reply already
    // answers m01's metadata read. The last error answers the calendar call, which is still made
    // after a failure other than sign-in.
    peer::ToolPeer tools{{peer::answer(first), peer::answer(page(4, 1, std::string(513, 't'))),
                          peer::answer(metadata("m01")), peer::rpc_error(), peer::answer(metadata("other")),
                          peer::rpc_error()}};
    // The two entries stand on either side of the keeping limit: one whose until is exactly
    // known_keep_secs old is dropped, one a second younger stays.
    KnownEvents known{{"old", Known{.until = window.now - known_keep_secs}},
                      {"recent", Known{.until = window.now - known_keep_secs + 1}}};
    const auto read = tools.run(read_account(tools.mcp(), window, {"m02"}, known, Snippet::with));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1]["arguments"]["pageToken"], "t1");
    // The id m02 was handed in as one to leave out, so the reads after the two searches are m01,
    // m03 and m04.
    EXPECT_EQ(calls[4]["arguments"]["messageId"], "m04");
    // m03's read failed; m04's reply was for another message: read, no row.
    EXPECT_EQ(read.read, (std::vector<std::string>{"m01", "m04"}));
    EXPECT_EQ(read.rows.size(), 1u);
    EXPECT_FALSE(read.complete);
    EXPECT_FALSE(read.meetings.has_value());
    EXPECT_FALSE(known.contains("old"));
    EXPECT_TRUE(known.contains("recent"));
}

TEST(ReadAccount, AFourthPageWithATokenLeavesMailUnread) {
    // Four searches, four metadata reads and the calendar make nine calls. The token "d" is not
    // followed, so there is no fifth search and the reading is incomplete.
    peer::ToolPeer tools{{peer::answer(page(1, 1, "a")), peer::answer(page(2, 1, "b")), peer::answer(page(3, 1, "c")),
                          peer::answer(page(4, 1, "d")), peer::answer(metadata("m01")), peer::answer(metadata("m02")),
                          peer::answer(metadata("m03")), peer::answer(metadata("m04")), peer::answer(Json{})}};
    KnownEvents known;
    const auto read = tools.run(read_account(tools.mcp(), window, {}, known, Snippet::with));
    EXPECT_EQ(tools.calls().size(), 9u);
    EXPECT_EQ(read.read.size(), 4u);
    EXPECT_FALSE(read.complete);
    // A search reply without a messages key counts as an empty result rather than a failure, so
    // this reading is complete.
    peer::ToolPeer quiet{{peer::answer(Json::object()), peer::answer(Json{})}};
    EXPECT_TRUE(quiet.run(read_account(quiet.mcp(), window, {}, known, Snippet::with)).complete);
}

Json full(std::string_view id, std::string_view body, bool attachment) {
    Json message{{"id", id}, {"threadId", "t1"}, {"from", "ann@x.org"}, {"subject", "s"}, {"body", body}};
    if (attachment) message["attachments"] = Json::array({{{"filename", "a.pdf"}}});
    return message;
}

TEST(ReadBodies, TextsOfFiveAndHeadsOfThoseWithoutAttachments) {
    // The two Cc headers differ in case and spacing, to be matched alike, trimmed and joined;
    // List-Id is what sets list.
    const std::string raw = base64url("Cc: a@x.org\r\nSubject: s\r\nList-Id: <l.x.org>\r\ncc:  b@x.org \r\n\r\nbody");
    // This is 4'001 characters but 4'003 bytes in UTF-8. The expected text keeps one é, so the cut
    // falls at 4'000 characters and does not split one.
    const std::string long_body = std::string(3'999, 'a') + "\u00e9\u00e9";
    peer::ToolPeer tools{{
        peer::answer(full("m1", "with file", true)),
        peer::answer(full("m2", long_body, false)),
        peer::rpc_error(),
        peer::answer(full("zz", "other", false)),
        peer::answer(full("m5", "five", false)),
        peer::answer(Json{{"id", "m2"}, {"raw", raw}}),
        peer::answer(Json{{"id", "other"}, {"raw", raw}}),
    }};
    rt::SystemClock clock;
    // Six ids give five full reads, so m6 is not asked for. Raw reads follow for m2 and m5 only:
    // m1 has an attachment, m3 failed and m4 was answered with another id.
    const auto bodies = tools.run(read_bodies(tools.mcp(), {"m1", "m2", "m3", "m4", "m5", "m6"}, clock));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0]["arguments"].dump(), R"({"messageId":"m1","format":"full"})");
    EXPECT_EQ(calls[5]["arguments"].dump(), R"({"messageId":"m2","format":"raw"})");
    EXPECT_EQ(calls[6]["arguments"]["messageId"], "m5");
    EXPECT_EQ(bodies.texts.size(), 3u);
    EXPECT_EQ(bodies.texts.at("m1"), "with file");
    EXPECT_EQ(bodies.texts.at("m2"), std::string(3'999, 'a') + "\u00e9");
    // The raw reply for m5 names another message, so its headers are not used and only m2 has an
    // entry.
    EXPECT_EQ(bodies.heads.size(), 1u);
    EXPECT_EQ(bodies.heads.at("m2"), (Heads{.cc = "a@x.org, b@x.org", .list = true}));
}

TEST(ReadBodies, RawReadsStopWhenLessThanASecondIsLeft) {
    rt::SystemClock clock;
    {
        peer::ToolPeer tools{{peer::answer(full("m1", "a", false))}};
        // The budget is just under a second, so the body is still read but no raw read starts.
        const auto bodies = tools.run(read_bodies_within(tools.mcp(), {"m1"}, 999ms, clock));
        EXPECT_EQ(tools.calls().size(), 1u);
        EXPECT_TRUE(bodies.heads.empty());
    }
    {
        // The first raw read takes what is left of the budget, not 20 s.
        peer::ToolPeer tools{{peer::answer(full("m1", "a", false)), peer::answer(full("m2", "b", false)),
                              peer::silence()}};
        const auto bodies = tools.run(read_bodies_within(tools.mcp(), {"m1", "m2"}, 1'500ms, clock), 10s);
        // Two full reads and one raw read. Once the silent read has used up the budget, m2's raw
        // read is not begun, and both texts are still returned.
        EXPECT_EQ(tools.calls().size(), 3u);
        EXPECT_EQ(bodies.texts.size(), 2u);
        EXPECT_TRUE(bodies.heads.empty());
    }
}

}  // namespace
}  // namespace corvane::agents::watch
