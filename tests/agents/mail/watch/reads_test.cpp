// The reading orders' pieces that need no program: page rows and queries,
// the words a failed page is answered with, and a message read's documents
// against the scripted extension, its shared time budget included.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reading/tool_peer.h"
#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reads.h"
#include "rt/clock.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The rows are compared as dumped text, so member order counts as well as values. In the first,
// 10:30 at +0100 becomes 09:30 UTC, the address is lowered, "Important" matches whatever its case
// and the number among the labels is passed over. The last has members of the wrong type: they
// read as absent, so a labels string "UNREAD" does not make the row unread.
TEST(PageRow, MakesTheRowOfAMessageRow) {
    struct Case {
        Json row;
        std::string page_row;
    };
    const Case cases[] = {
        {Json{{"id", "m1"},
              {"thread_id", "t1"},
              {"from", "Ann <ANN@x.org>"},
              {"subject", "Hi"},
              {"labels", {"UNREAD", 5, "Important"}},
              {"date", "Sun, 1 Mar 2026 10:30:00 +0100"},
              {"snippet", "See"}},
         R"({"id":"m1","thread_id":"t1","from":{"name":"Ann","email":"ann@x.org"},"subject":"Hi","snippet":"See",)"
         R"("received":"2026-03-01T09:30:00+00:00","unread":true,"important":true})"},
        // Labels that only begin with the words, and a date that cannot be read.
        {Json{{"id", "m2"}, {"labels", {"UNREADX", "IMPORTANT_NOT"}}, {"date", "soon"}},
         R"({"id":"m2","thread_id":"","from":{"name":"","email":""},"subject":"","snippet":"",)"
         R"("received":null,"unread":false,"important":false})"},
        {Json{{"id", 7}, {"labels", "UNREAD"}, {"subject", nullptr}},
         R"({"id":"","thread_id":"","from":{"name":"","email":""},"subject":"","snippet":"",)"
         R"("received":null,"unread":false,"important":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.dump());
        EXPECT_EQ(page_row(c.row).dump(), c.page_row);
    }
}

// U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks. Spaces inside
// a query stay, since they part its terms.
TEST(PageQuery, AnEmptyQueryIsTheInbox) {
    EXPECT_EQ(page_query(""), "in:inbox");
    EXPECT_EQ(page_query(" \t\u3000"), "in:inbox");
    EXPECT_EQ(page_query("  from:ann is:unread "), "from:ann is:unread");
}

// The limits are tested on both sides: 30 messages give 25 ids, a token of 512 characters is kept
// and one of 513 is not, an id of 128 characters passes and one of 129 does not. A refused token
// costs only the next page; the ids beside it still count. In the last case the overlong id, the
// dot, the number and the bare string all fall away, which leaves one id.
TEST(SearchPage, TakesUsableIdsAndATokenThatCanGoBack) {
    Json many = Json::array();
    for (int i = 0; i < 30; ++i) many.push_back(Json{{"id", "m" + std::to_string(i)}});
    const std::string id_max(128, 'i');
    struct Case {
        std::string what;
        Json reply;
        std::size_t ids;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {"at most 25", Json{{"messages", many}, {"nextPageToken", std::string(512, '~')}}, 25, std::string(512, '~')},
        {"a token too long", Json{{"messages", many}, {"nextPageToken", std::string(513, 'a')}}, 25, std::nullopt},
        {"a token with a space", Json{{"nextPageToken", "a b"}}, 0, std::nullopt},
        {"an empty token", Json{{"messages", Json::object()}, {"nextPageToken", ""}}, 0, std::nullopt},
        {"ids of the Gmail rule only",
         Json{{"messages", {{{"id", id_max}}, {{"id", id_max + "i"}}, {{"id", "a.b"}}, {{"id", 5}}, "m1"}}}, 1,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto page = search_page(c.reply);
        EXPECT_EQ(page.ids.size(), c.ids);
        EXPECT_EQ(page.next, c.next);
    }
}

// Several run words fold into one page word, as "not_owner" does into "not_homed_here". The empty
// word also has an answer, "call_failed", so a page is not left without a reason.
TEST(PageWord, RunWordsBecomeThePagesFew) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"timeout", "timeout"},           {"bad_args", "bad_args"},
        {"auth_changed", "auth_changed"}, {"needs_sign_in", "needs_sign_in"},
        {"not_homed_here", "not_homed_here"}, {"not_owner", "not_homed_here"},
        {"account_missing", "needs_sign_in"}, {"key_unreadable", "call_failed"},
        {"node_missing", "call_failed"},  {"spawn_failed", "call_failed"},
        {"token_busy", "call_failed"},    {"", "call_failed"},
    };
    for (const auto& [word, answered] : cases) EXPECT_EQ(page_word(word), answered) << word;
}

using peer::Reply;

TEST(ReadDoc, TheReplyDecidesTheOutcome) {
    struct Case {
        std::string what;
        Link link;
        Reply reply;
        // The expected side is written in the same type as the outcome, so one loop can check both
        // texts and failure words.
        std::expected<std::string, std::string> outcome;  // the text, or the word
    };
    const Link doc{.id = "DDDDDDDDD1", .title = "", .kind = Kind::document};
    // An error can arrive in three ways: as a JSON object in unflagged text, as flagged text, or
    // as a JSON-RPC error. The first two carry wording that picks a precise word, such as
    // "not_found"; without such text the word is "call_failed".
    const Case cases[] = {
        {"plain text", doc, peer::text("The plan."), "The plan."},
        {"an error object", doc, peer::text(R"({"error":"Requested entity was not found."})"),
         std::unexpected("not_found")},
        {"flagged text", doc, peer::text("Permission denied", true), std::unexpected("no_access")},
        {"flagged without text", doc, peer::result(Json{{"isError", true}}), std::unexpected("call_failed")},
        {"an error reply", doc, peer::rpc_error(), std::unexpected("call_failed")},
        {"no reply in time", doc, peer::silence(), std::unexpected("timeout")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new peer for each case, because a peer hands out its replies in order and a shared one
        // would tie the cases to each other.
        peer::ToolPeer tools{{c.reply}};
        // The limit of 500 ms is what ends the silent case; the peer's own limit for a task is 30
        // seconds.
        const auto read = tools.run(read_doc(tools.mcp(), c.link, 500ms));
        if (c.outcome) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->text, *c.outcome);
        } else {
            EXPECT_EQ(read, std::unexpected(c.outcome.error()));
        }
    }
    // A link of kind file is turned down before anything is sent. The empty call list proves it,
    // while the word alone could also have come after a call.
    peer::ToolPeer tools{{peer::text("never asked")}};
    const Link file{.id = "FFFFFFFFF1", .title = "", .kind = Kind::file};
    EXPECT_EQ(tools.run(read_doc(tools.mcp(), file, 1s)), std::unexpected(std::string{"bad_args"}));
    EXPECT_TRUE(tools.calls().empty());
}

// A clock whose running time jumps once it has been read `still` times, as
// if the calls before had taken that long.
class JumpingClock final : public rt::Clock {
public:
    JumpingClock(int still, std::chrono::nanoseconds jump) : still_{still}, jump_{jump} {}
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    // The count is taken before it is raised, so with `still` at 3 the readings 0, 1 and 2 give
    // the start and every later one gives start plus jump. Time does not move otherwise, which
    // makes the outcome depend on the number of readings: a new reading in the code under test
    // shifts the jump, and `still` must follow.
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return start_ + (reads_++ < still_ ? std::chrono::nanoseconds::zero() : jump_);
    }
    // Returns at once and leaves the time as it was.
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds) override { co_return; }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int still_;
    std::chrono::nanoseconds jump_;
    // Mutable because the count changes in a const method, and atomic so that it stays right
    // whichever thread reads the clock.
    mutable std::atomic<int> reads_ = 0;
};

TEST(ReadMessage, DocumentsPastTheBudgetAreTimedOutWithoutACall) {
    const Json full{{"id", "m1"},
                    {"body", "https://docs.google.com/document/d/DDDDDDDDD1/edit "
                             "https://docs.google.com/spreadsheets/d/SSSSSSSSS1/edit"}};
    // The deadline and the two message calls' shares are taken before the
    // jump; the documents find half a second left.
    JumpingClock clock{3, mail_read_budget - 500ms};
    // The second message call gets an error reply, and the read is still expected to succeed: only
    // the first call is essential.
    peer::ToolPeer tools{{peer::answer(full), peer::rpc_error()}};
    const auto read = tools.run(read_message(tools.mcp(), "m1", clock));
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> words;
    // Dumping the error keeps its quotes, so the string "timeout" cannot be confused with another
    // JSON value.
    for (const auto& doc : (*read)["docs"]) words.push_back(doc["id"].get<std::string>() + " " + doc["error"].dump());
    EXPECT_EQ(words, (std::vector<std::string>{R"(DDDDDDDDD1 "timeout")", R"(SSSSSSSSS1 "timeout")"}));
    // A document call would show up here as a third name.
    EXPECT_EQ(tools.tools_called(), (std::vector<std::string>{"gmail_get", "gmail_get"}));
}

// The first gmail_get decides the read. If it fails, or its reply has no id or another id than the
// one asked for, the read ends with a word and the second gmail_get is not sent, hence the single
// tool name at the end. With `still` at 1 only the first reading comes before the jump, so a
// deadline taken from it has one second left.
TEST(ReadMessage, OnlyTheFullFormFailsTheRead) {
    struct Case {
        std::string what;
        std::vector<Reply> replies;
        std::string_view word;
    };
    const Case cases[] = {
        {"its call fails", {peer::rpc_error()}, "call_failed"},
        {"it is another message's", {peer::answer(Json{{"id", "m2"}})}, "call_failed"},
        {"it has no id", {peer::answer(Json::object())}, "call_failed"},
        {"no reply in time", {peer::silence()}, "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer::ToolPeer tools{c.replies};
        // A short budget, so the silent reply ends within the test.
        JumpingClock clock{1, mail_read_budget - 1s};
        EXPECT_EQ(tools.run(read_message(tools.mcp(), "m1", clock)), std::unexpected(c.word));
        EXPECT_EQ(tools.tools_called(), std::vector<std::string>{"gmail_get"});
    }
}

}  // namespace
}  // namespace corvane::agents::watch
