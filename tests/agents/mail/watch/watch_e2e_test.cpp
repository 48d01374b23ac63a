// The mail watch end to end, in the program assembled through its setup:
// the fake platform's heartbeat names the connected account and hands out
// orders, takes the account's reports, sorts its mail and hears the plans'
// results; the extension's stand-in on the published MCP SDK is the mailbox.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/workers.h"
#include "machine/beat.h"
#include "machine/presence.h"
#include "rt/random_id.h"
#include "watch_program.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A heartbeat naming the account starts its worker, which reads the mailbox, reports the new
// message, has the platform sort it and carries out the plan that comes back. The test follows
// this from outside, through the requests the platform recorded, the tool calls and the record on
// disk. The canned answers must be in place before the first beat. Orders are shared between the
// test and the heartbeat's answer under a mutex.
constexpr std::string_view report_target = "/api/corvane/desktop/google/watch/report";
constexpr std::string_view sort_target = "/api/corvane/desktop/google/watch/sort";
constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";
constexpr std::string_view order_result_target = "/api/corvane/machine/order/result";
constexpr std::uint64_t plan_id = 7;
constexpr std::uint64_t order_id = 71;
// Well within the minute between polls: a report this soon after the order
// came because of it.
constexpr std::chrono::seconds soon{20};

class WatchEndToEnd : public fixture::WatchProgram {
protected:
    // The name is settled before SetUp runs, because the archive plan made there copies local_.
    WatchEndToEnd() {
        // A name whose worker polls at once, without its first pause.
        while (stagger_of(local_).count() != 0) local_ = rt::random_hex();
    }
    void SetUp() override {
        fixture::WatchProgram::SetUp();
        const Json message{{"id", "m1"},
                           {"threadId", "t1"},
                           {"labelIds", {"INBOX", "CATEGORY_PROMOTIONS"}},
                           {"from", "Shop <news@shop.example>"},
                           {"to", "me@example.org"},
                           {"subject", "Sale"},
                           {"date", "Sun, 1 Mar 2026 10:30:00 +0100"},
                           {"snippet", "Everything must go"}};
        // The search gives only ids; the subject and labels come from gmail_get. The search answer
        // never changes, so every later poll finds m1 again.
        scenario_.set(Json{{"tools",
                            {{"gmail_search", {{"messages", {{{"id", "m1"}, {"threadId", "t1"}}}}}},
                             {"gmail_get", message},
                             {"calendar_listEvents", Json::array()}}}});
        // The report's answer carries settings but no plans, so the archive can only have come
        // from the sort.
        answer(report_target,
               Json{{"settings", {{"on", true}, {"triage", {{"on", true}, {"mode", "server"}, {"words", "sort"}}}}}});
        const Json archive{{"id", plan_id}, {"account", local_}, {"kind", "archive"}, {"message_ids", {"m1"}}};
        answer(sort_target, Json{{"accepted", 0}, {"plans", {archive}}});
        // Every beat names the account, and carries the orders not yet answered.
        platform_.respond("POST", std::string{machine::heartbeat_path}, [this](const support::RecordedRequest&) {
            Json data{{"inbox_watch", {{{"local", local_}}}}};
            std::lock_guard lock{mutex_};
            // An order is repeated on each beat until a result for it has been recorded, so it can
            // be handed out more than once.
            if (!orders_.empty() && !answered()) data["orders"] = orders_;
            return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
        });
    }
    void TearDown() override {
        // The account's worker is stopped first, while the program and the fakes it uses are still
        // up.
        stop(local_);
        fixture::WatchProgram::TearDown();
    }

    void answer(std::string_view target, const Json& data) {
        // The reply is built once and copied into the handler, which outlives this call and so
        // must not refer to data.
        const auto body = Json{{"status", true}, {"data", data}}.dump();
        platform_.respond("POST", std::string{target},
                          [body](const support::RecordedRequest&) { return support::FakeReply{.status = 200, .body = body}; });
    }
    [[nodiscard]] bool answered() const { return !sent(order_result_target).empty(); }
    [[nodiscard]] std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& body : bodies(report_target)) out.push_back(Json::parse(body));
        return out;
    }

    std::mutex mutex_;
    Json orders_ = Json::array();  // guarded by mutex_
};

TEST_F(WatchEndToEnd, ABeatNamingTheAccountReportsSortsSettlesAndCarriesOutThePlans) {
    machine::kick_now(app());
    const auto path = *google::watch_file(data_, local_);
    ASSERT_TRUE(support::pump_until(
        [&] {
            // Posting the plan's result and settling the batch are waited for together, so neither
            // has to come first. An empty pending list alone would also fit a record with no mail
            // read yet, hence the check on seen.
            const auto record = Record::read(path);
            return !sent(result_target).empty() && record && record->pending.empty() && !record->seen.empty();
        },
        fixture::task_limit));

    const auto sent_reports = reports();
    ASSERT_EQ(sent_reports.size(), 1u);
    EXPECT_EQ(sent_reports[0]["account"], local_);
    ASSERT_EQ(sent_reports[0]["messages"].size(), 1u);
    EXPECT_EQ(sent_reports[0]["messages"][0]["id"], "m1");
    EXPECT_EQ(sent_reports[0]["messages"][0]["subject"], "Sale");
    const auto sorts = bodies(sort_target);
    ASSERT_EQ(sorts.size(), 1u);
    const auto sort = Json::parse(sorts[0]);
    EXPECT_EQ(sort["account"], local_);
    ASSERT_EQ(sort["rows"].size(), 1u);
    EXPECT_EQ(sort["rows"][0]["id"], "m1");
    const auto record = Record::read(path);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->seen, std::deque<std::string>{"m1"});
    // The cursor kept on disk is the one the platform was told, so both agree on how far the
    // mailbox has been read.
    EXPECT_EQ(record->cursor, sent_reports[0]["cursor"].get<std::int64_t>());
    EXPECT_EQ(bodies(result_target), std::vector<std::string>{R"({"id":7,"ok":true,"machine_uid":"uid-1"})"});
    const auto calls = tools();
    // Archiving is done by taking the INBOX label off. The match is on the whole call, so an extra
    // id or label would fail it.
    EXPECT_NE(std::ranges::find(calls, R"(gmail_batchModify {"messageIds":["m1"],"removeLabelIds":["INBOX"]})"),
              calls.end());

    // Checking now brings the next report at once, with nothing new in it.
    {
        // The lock ends with this block, before the beat is asked for, because the heartbeat's
        // answer takes the same mutex.
        std::lock_guard lock{mutex_};
        orders_.push_back(Json{{"id", order_id}, {"kind", "google_check_now"}, {"args", {{"account", local_}}}});
    }
    machine::kick_now(app());
    ASSERT_TRUE(support::pump_until([&] { return reports().size() == 2; }, soon));
    // The mailbox still lists m1, but it is already in the record's seen list, so the second
    // report has no messages.
    EXPECT_TRUE(reports()[1]["messages"].empty());
    // The order's result is a request of its own and may come after the report, so it gets its own
    // wait.
    ASSERT_TRUE(support::pump_until([&] { return answered(); }, soon));
    const auto told = Json::parse(sent(order_result_target)[0].body);
    EXPECT_EQ(told["id"], order_id);
    EXPECT_EQ(told["ok"], true);
}

}  // namespace
}  // namespace corvane::agents::watch
