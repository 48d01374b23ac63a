// Polls and workers in the program assembled through its setup: the fake
// platform's heartbeat names the account and takes its reports and sort
// requests, the extension's stand-in on the published MCP SDK reads the
// mailbox, and the watch's clock stands still until a test moves it.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/google/gemini_use/gemini_use.h"
#include "agents/google/states.h"
#include "agents/mail/watch/drain.h"
#include "agents/mail/watch/poll.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/workers.h"
#include "durable/file_ops.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/orders/owners.h"
#include "machine/beat.h"
#include "machine/presence.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/tasks.h"
#include "watch_program.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A disconnection reaches the keychain, here one without a keyring.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view report_target = "/api/corvane/desktop/google/watch/report";
constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";
constexpr std::string_view sort_target = "/api/corvane/desktop/google/watch/sort";
constexpr std::int64_t start = 1'772'366'400;

Json metadata(std::string_view id) {
    return Json{{"id", id},           {"threadId", "t1"},   {"labelIds", {"INBOX", "UNREAD"}},
                {"from", "Ann <ann@x.org>"}, {"to", "me@y.org"}, {"subject", "Hi"},
                {"date", "Sun, 1 Mar 2026 10:30:00 +0100"}, {"snippet", "hello"}};
}

// Runs `before` ahead of the next save that lands on `target`, once armed.
class RecordSaves final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (to == target && armed.exchange(false)) before();
        return durable::FileOps::rename(from, to);
    }
    std::filesystem::path target;
    std::atomic<bool> armed{false};
    std::function<void()> before;
};

class PollRun : public fixture::WatchProgram {
protected:
    void SetUp() override {
        fixture::WatchProgram::SetUp();
        app().state<WatchState>().clock = &clock_;
        scenario_.set(mailbox());
    }
    void TearDown() override {
        // No beat names the account any more; every worker ends at its next slice.
        beat_names_.store(false);
        ASSERT_TRUE(support::pump_until([&] {
            on_beat(app(), {}, context());
            clock_.advance(1s);
            return clock_.sleepers() == 0;
        }));
        fixture::WatchProgram::TearDown();
    }

    static Json mailbox() {
        return Json{{"tools",
                     {{"gmail_search", {{"messages", {{{"id", "m1"}, {"threadId", "t1"}}}}}},
                      {"gmail_get", metadata("m1")},
                      {"calendar_listEvents", Json::array()}}}};
    }
    void poll_once(Watching& watching) { finish(poll(app(), context(), local_, watching)); }
    [[nodiscard]] std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& body : bodies(report_target)) out.push_back(Json::parse(body));
        return out;
    }
    void answer_reports(int status, const Json& data) {
        platform_.reply("POST", std::string{report_target}, status,
                        Json{{"status", status == 200}, {"data", data}}.dump());
    }
    std::vector<std::string> watch_lines(log::Level level) {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == level && line.message.starts_with("google watch: ")) out.push_back(line.message);
        return out;
    }
    // The heartbeat names the account while `beat_names_` holds.
    void answer_beats_with_the_account() {
        platform_.respond("POST", std::string{machine::heartbeat_path}, [this](const support::RecordedRequest&) {
            Json data = Json::object();
            if (beat_names_.load()) data["inbox_watch"] = Json::array({Json{{"local", local_}}});
            return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
        });
    }
    void beat_with_the_account() {
        answer_beats_with_the_account();
        machine::kick_now(app());
        ASSERT_TRUE(support::pump_until([&] { return watched_here(local_, platform_.origin(), fixture::owner); }));
    }
    [[nodiscard]] std::filesystem::path record_path() const { return *google::watch_file(data_, local_); }

    rt::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{start}}};
    std::atomic<bool> beat_names_{true};
};

TEST_F(PollRun, AReportCarriesTheReadingAndTheReplyIsKept) {
    gemini_use::record(gemini_use::runs_file(data_),
                       gemini_use::Run::make("sort", "gemini-3.8-flash", "low", 3, gemini_use::Outcome::ok, start, std::nullopt,
                                             platform_.origin(), fixture::owner));
    answer_reports(200, Json{{"settings", {{"on", true}, {"triage", {{"on", true}, {"words", "sort my mail"}}}}}});
    auto watching = Watching::load(data_, local_);
    poll_once(watching);

    const auto calls = tools();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], R"(gmail_search {"query":"after:1772365380","labelIds":["INBOX"],"maxResults":50})");
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_uid", "account", "messages", "cursor", "upcoming", "calendar",
                                              "runs", "quota"}));
    EXPECT_EQ(sent[0]["machine_uid"], "uid-1");
    EXPECT_EQ(sent[0]["account"], local_);
    ASSERT_EQ(sent[0]["messages"].size(), 1u);
    EXPECT_EQ(sent[0]["messages"][0]["id"], "m1");
    EXPECT_EQ(sent[0]["cursor"], start);
    EXPECT_EQ(sent[0]["runs"].size(), 1u);
    EXPECT_TRUE(sent[0]["quota"].is_null());
    EXPECT_TRUE(gemini_use::load_runs(gemini_use::runs_file(data_)).empty()) << "reported runs leave the file";

    // The reply's triage settings hold the mail until it is sorted.
    const auto record = Record::read(record_path()).value();
    EXPECT_EQ(record.cursor, start);
    EXPECT_EQ(record.seen, std::deque<std::string>{"m1"});
    ASSERT_EQ(record.pending.size(), 1u);
    EXPECT_EQ(*id_of(record.pending[0].row), "m1");
    EXPECT_EQ(watching.near_at, start + 300);
    EXPECT_EQ(watching.wide_at, start + 21'600);

    // A minute on: the same mail is passed over, the calendar is not due,
    // and a report goes out all the same.
    clock_.advance(60s);
    poll_once(watching);
    sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dump(), fmt::format(R"({{"machine_uid":"uid-1","account":"{}","messages":[],"cursor":{},)"
                                          R"("upcoming":[],"quota":null}})",
                                          local_, start + 60));
    EXPECT_EQ(tools().back(), R"(calendar_listEvents {"calendarId":"primary","timeMin":"2026-03-01T12:01:00Z",)"
                              R"("timeMax":"2026-03-01T14:01:00Z"})");
    const auto called = tools();
    EXPECT_NE(std::ranges::find(called, R"(gmail_search {"query":"after:1772366280","labelIds":["INBOX"],)"
                                        R"("maxResults":50})"),
              called.end());
}

TEST_F(PollRun, AFailedReportIsLoggedOncePerWordAndChangesNothing) {
    answer_reports(410, Json::object());
    answer_reports(409, Json::object());
    auto watching = Watching::load(data_, local_);
    poll_once(watching);
    poll_once(watching);
    EXPECT_EQ(watch_lines(log::Level::warn),
              std::vector<std::string>{fmt::format(
                  "google watch: account {} could not be reported (conflict); the next check tries again", local_)});
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    EXPECT_EQ(watching.wide_at, start + 300) << "a failed report of the wide span reads it again in 5 min";
    EXPECT_EQ(watching.near_at, 0);

    poll_once(watching);
    EXPECT_EQ(watch_lines(log::Level::info),
              std::vector<std::string>{fmt::format("google watch: account {} reported", local_)});
    EXPECT_EQ(Record::read(record_path()).value().cursor, start);
    EXPECT_EQ(reports().size(), 3u);
}

TEST_F(PollRun, ThreePollsNeedingSignInPauseTheWorkerUntilTheAccountIsReady) {
    scenario_.set(Json{{"tools", {{"gmail_search", {{"$error", "invalid_grant"}}}}}});
    auto watching = Watching::load(data_, local_);
    for (int i = 0; i < 3; ++i) poll_once(watching);
    EXPECT_EQ(reports().size(), 3u) << "a reading that needs signing in is still reported";
    EXPECT_TRUE(watching.paused);
    EXPECT_TRUE(google::recorded(data_, local_, google::SignIn::needs_sign_in));
    EXPECT_EQ(watch_lines(log::Level::warn),
              std::vector<std::string>{fmt::format(
                  "google watch: account {} needs signing in again; watching it here is paused", local_)});

    const auto runs = scenario_.starts().size();
    poll_once(watching);
    EXPECT_EQ(scenario_.starts().size(), runs) << "a paused worker reads nothing";
    EXPECT_EQ(reports().size(), 3u);

    // Signed in again: the next poll reads and reports.
    ASSERT_TRUE(google::set_state(data_, local_, platform_.origin(), fixture::owner, google::SignIn::ready));
    scenario_.set(mailbox());
    poll_once(watching);
    EXPECT_FALSE(watching.paused);
    EXPECT_EQ(watching.sign_in_misses, 0u);
    ASSERT_EQ(reports().size(), 4u);
    EXPECT_EQ(reports().back()["messages"].size(), 1u);
}

TEST_F(PollRun, ABeatStartsAWorkerAndAWakeUpPollsAtTheNextSlice) {
    beat_with_the_account();
    if (stagger_of(local_) > 0s) {
        ASSERT_TRUE(support::pump_until([&] { return clock_.sleepers() == 1; }));
        clock_.advance(stagger_of(local_));
    }
    ASSERT_TRUE(support::pump_until([&] { return reports().size() == 1; }));
    // Waiting out its minute.
    ASSERT_TRUE(support::pump_until([&] { return clock_.sleepers() == 1; }));
    EXPECT_TRUE(wake(local_, platform_.origin(), fixture::owner));
    clock_.advance(wait_slice);
    ASSERT_TRUE(support::pump_until([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1]["messages"].size(), 0u);
    EXPECT_FALSE(wake(local_, platform_.origin(), fixture::owner + 1));
}

TEST_F(PollRun, ADrainSortsDueHeldMailInBatchesOf25) {
    Record record;
    for (int i = 0; i < 30; ++i)
        record.pending.push_back(
            Pending{.row = Json{{"id", fmt::format("m{:02}", i)}, {"labels", {"CATEGORY_PROMOTIONS"}}},
                    .held = start,
                    .next_at = start});
    ASSERT_TRUE(record.save(record_path()).has_value());
    platform_.set_default_reply(
        support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"accepted":0,"plans":[]}})"});
    // Watched here without a worker: a worker's own poll would start the
    // extension at a stagger the test does not control.
    {
        auto& workers = WORKERS();
        std::lock_guard lock{workers.mutex};
        if (!workers.map) workers.map.emplace();
        workers.map->insert_or_assign(local_, Worker{.api_base = platform_.origin(),
                                                     .stop = std::make_shared<std::atomic<bool>>(false),
                                                     .user = fixture::owner});
    }
    // A heartbeat during the drain (the disk floor sends one when the
    // computer's disk is nearly full) keeps the account watched here.
    answer_beats_with_the_account();
    offer_triage(app(), local_, context(), record_path(), Triage{.words = "w", .server = true});
    ASSERT_TRUE(support::pump_until([&] { return Record::read(record_path()).value().pending.empty(); }));
    const auto sorts = bodies(sort_target);
    ASSERT_EQ(sorts.size(), 2u);
    EXPECT_EQ(Json::parse(sorts[0])["rows"].size(), 25u);
    EXPECT_EQ(Json::parse(sorts[1])["rows"].size(), 5u);
    EXPECT_TRUE(scenario_.starts().empty()) << "promotions need no bodies";
}

TEST_F(PollRun, ADisconnectionDuringADrainLeavesNoRecord) {
    Record record;
    record.pending.push_back(
        Pending{.row = Json{{"id", "m1"}, {"labels", {"CATEGORY_PROMOTIONS"}}}, .held = start, .next_at = start});
    ASSERT_TRUE(record.save(record_path()).has_value());
    // The sort is answered late, so the watch stops while the drain waits for it.
    platform_.reply("POST", std::string{sort_target},
                    support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"accepted":1,"plans":[]}})",
                                       .delay = 1500ms});
    {
        auto& workers = WORKERS();
        std::lock_guard lock{workers.mutex};
        if (!workers.map) workers.map.emplace();
        workers.map->insert_or_assign(local_, Worker{.api_base = platform_.origin(),
                                                     .stop = std::make_shared<std::atomic<bool>>(false),
                                                     .user = fixture::owner});
    }
    // A heartbeat during the drain (the disk floor sends one when the
    // computer's disk is nearly full) keeps the account watched here.
    answer_beats_with_the_account();
    auto& google = orders::order_owners(app()).google;
    const auto disconnect = [&] { return google.disconnect(app(), local_, platform_.origin(), fixture::owner); };
    // The helper's removal lands inside a save of the record, when the drain
    // still saves one.
    RecordSaves saves;
    saves.target = record_path();
    saves.before = [&] {
        // This keychain has no keyring: the item's removal fails, after the record's.
        auto removed = support::start(app().state<rt::Runtime>(), disconnect());
        ASSERT_EQ(removed.wait_for(60s), std::future_status::ready);
    };
    app().state<WatchState>().ops = &saves;
    offer_triage(app(), local_, context(), record_path(), Triage{.words = "w", .server = true});
    ASSERT_TRUE(support::pump_until([&] { return bodies(sort_target).size() == 1; }));
    // As the disconnect order does: the watch stops, then the helper removes the account.
    beat_names_.store(false);
    google.stop_watch(app(), local_);
    saves.armed.store(true);
    ASSERT_TRUE(support::pump_until(
        [&] { return triage_queues([&](Queues& queues) { return !queues.queues.contains(local_); }); }));
    if (saves.armed.exchange(false)) static_cast<void>(finish(disconnect()));
    app().state<WatchState>().ops = nullptr;
    EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(PollRun, ADisconnectionDuringAPollLeavesNoRecord) {
    const auto ledger = *plans_file(data_, local_);
    support::write_file(ledger, R"({"version":1,"plans":[]})");
    // The platform answers the report late, with a plan: its result tells
    // that the poll went on past keeping its reading.
    const Json plans = Json::array({Json{{"id", 1}, {"kind", "archive"}, {"account", "elsewhere"}}});
    platform_.reply("POST", std::string{report_target},
                    support::FakeReply{.status = 200,
                                       .body = Json{{"status", true},
                                                    {"data", {{"settings", {{"triage", {{"on", true}, {"words", "w"}}}}},
                                                              {"plans", plans}}}}
                                                   .dump(),
                                       .delay = 2s});
    beat_with_the_account();
    if (stagger_of(local_) > 0s) {
        ASSERT_TRUE(support::pump_until([&] { return clock_.sleepers() == 1; }));
        clock_.advance(stagger_of(local_));
    }
    ASSERT_TRUE(support::pump_until([&] { return reports().size() == 1; }));
    beat_names_.store(false);
    // As the disconnect order does: the watch stops, then the helper removes the account.
    auto& google = orders::order_owners(app()).google;
    google.stop_watch(app(), local_);
    static_cast<void>(finish(google.disconnect(app(), local_, platform_.origin(), fixture::owner)));
    ASSERT_TRUE(support::pump_until([&] { return !bodies(result_target).empty(); }));
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    EXPECT_FALSE(std::filesystem::exists(ledger));
}

}  // namespace
}  // namespace corvane::agents::watch
