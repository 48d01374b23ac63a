// Crash points of the watch's own writes: a drain of held mail runs in a
// real child against the fake platform and the extension's stand-in, killed
// with SIGKILL just before or after each step of each record and plans
// write; a restarted child runs until nothing is due. Whatever the kill,
// every message is sorted, a batch whose settling is on disk is never sent
// again, a plan runs at most once, and one cut off between its mark and its
// result is answered "interrupted_unknown".

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/mail/watch/record.h"
#include "rt/random_id.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/gmail_raw.h"
#include "support/google_account.h"
#include "watch_probe.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view sort_target = "/api/corvane/desktop/google/watch/sort";
constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";
constexpr std::size_t mailbox = 30;  // two batches: 25, then 5
constexpr std::uint64_t reply_plan = 5;
constexpr std::uint64_t archive_plan = 6;
// In a run without a kill: the first batch's settling, the reply plan's
// mark and result, the archive plan's, the second batch's settling. The
// second batch's answer hands out both plans again; the ledger answers them.
enum Write : std::size_t { first_settling = 1, reply_mark, reply_result, archive_mark, archive_result, last_settling };
constexpr std::size_t writes = last_settling;

constexpr std::string_view message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\nSee you.\r\n";

std::string id_of(std::size_t n) { return fmt::format("m{:02}", n); }

// A promotion: the platform's sort reads no body for it.
Json held(std::size_t n) {
    return Json{{"id", id_of(n)},        {"thread_id", "t1"}, {"from", "Ann <ann@example.org>"},
                {"subject", "Lunch"},    {"labels", {"CATEGORY_PROMOTIONS"}},
                {"date", "Mon, 2 Mar 2026 10:00:00 +0000"}, {"snippet", ""}};
}

// One account with its mailbox held, the platform and the extension's
// scenario; fresh for every kill.
class Scene {
public:
    Scene() {
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        const Json plans = Json::array(
            {Json{{"id", reply_plan}, {"account", local_}, {"kind", "reply"}, {"message_ids", {id_of(1)}},
                  {"thread_id", "t1"}, {"text", "Yes"}},
             Json{{"id", archive_plan}, {"account", local_}, {"kind", "archive"}, {"message_ids", {id_of(2)}}}});
        const auto answer = Json{{"status", true}, {"data", {{"accepted", 0}, {"plans", plans}}}}.dump();
        platform_.respond("POST", std::string{sort_target}, [answer](const support::RecordedRequest&) {
            return support::FakeReply{.status = 200, .body = answer};
        });
        scenario_.set(Json{{"tools",
                            {{"gmail_get",
                              {{"id", id_of(1)},
                               {"threadId", "t1"},
                               {"labelIds", {"INBOX"}},
                               {"raw", support::gmail_raw(message)},
                               {"subject", "Lunch"}}},
                             {"gmail_createDraft", {{"id", "d1"}}},
                             {"gmail_sendDraft", {{"id", "s1"}}}}}});
        static_cast<void>(support::connect_google_account(data_, local_, platform_.origin(), probe::owner,
                                                          std::string("k\0y", 3), std::string{support::sample_token},
                                                          support::KeyIn::direct_copy));
        std::vector<Json> rows;
        for (std::size_t n = 1; n <= mailbox; ++n) rows.push_back(held(n));
        Record record;
        record.hold(rows, 1);
        EXPECT_TRUE(record.save(path()).has_value());
    }

    support::RunResult probe(std::vector<std::string> kill = {}) const {
        std::vector<std::string> argv{support::built(CORVANE_WATCH_PROBE), home_.path().string(), platform_.origin(),
                                      local_};
        argv.insert(argv.end(), kill.begin(), kill.end());
        return support::run(support::ChildOptions{.argv = argv}, {}, probe::run_limit);
    }

    [[nodiscard]] std::filesystem::path path() const { return *google::watch_file(data_, local_); }
    // The ids of every sort request, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> batches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& request : platform_.requests()) {
            if (request.path() != sort_target) continue;
            auto& ids = out.emplace_back();
            const auto body = Json::parse(request.body);
            for (const auto& row : body["rows"]) ids.push_back(row["id"].get<std::string>());
        }
        return out;
    }
    // What the platform was told of one plan, each time.
    [[nodiscard]] std::vector<std::string> told(std::uint64_t plan) const {
        std::vector<std::string> out;
        for (const auto& request : platform_.requests()) {
            if (request.path() != result_target) continue;
            auto body = Json::parse(request.body);
            if (body["id"] != plan) continue;
            body.erase("id");
            body.erase("machine_uid");
            out.push_back(body.dump());
        }
        return out;
    }
    [[nodiscard]] std::size_t calls(std::string_view tool) const {
        const auto all = scenario_.tool_calls();
        return static_cast<std::size_t>(
            std::ranges::count_if(all, [tool](const std::string& call) { return call.starts_with(tool); }));
    }

private:
    support::TempDir home_{"corvane-watch-crash"};
    std::filesystem::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    support::GoogleScenario scenario_{home_.path()};
};

std::vector<std::vector<std::string>> expected_batches(std::size_t resent_write) {
    std::vector<std::string> first;
    std::vector<std::string> last;
    for (std::size_t n = 1; n <= mailbox; ++n) (n <= probe::batch ? first : last).push_back(id_of(n));
    std::vector<std::vector<std::string>> out{first};
    if (resent_write == first_settling) out.push_back(first);
    out.push_back(last);
    if (resent_write == last_settling) out.push_back(last);
    return out;
}

void expect_quiet(const Scene& scene, const support::RunResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("quiet ")) << run.out;
    const auto record = Record::read(scene.path());
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->pending.empty()) << record->bytes();
}

const std::string ok = R"({"ok":true})";
const std::string cut_off = R"({"ok":false,"error":"interrupted_unknown"})";

TEST(WatchCrash, WithoutAKillEachBatchIsSentOnceAndEachPlanRunsOnce) {
    const Scene scene;
    const auto run = scene.probe();
    EXPECT_EQ(run.out, fmt::format("quiet {}\n", writes));
    expect_quiet(scene, run);
    EXPECT_EQ(scene.batches(), expected_batches(0));
    EXPECT_EQ(scene.calls("gmail_createDraft"), 1u);
    EXPECT_EQ(scene.calls("gmail_sendDraft"), 1u);
    EXPECT_EQ(scene.calls("gmail_batchModify"), 1u);
    EXPECT_EQ(scene.told(reply_plan), (std::vector<std::string>{ok, ok}));
    EXPECT_EQ(scene.told(archive_plan), (std::vector<std::string>{ok, ok}));
}

// One test per write, so that ctest runs the kill series side by side.
class WatchCrashPoints : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WatchCrashPoints, EveryMessageSortedAndEveryPlanAtMostOnceAcrossAKill) {
    const std::size_t write = GetParam();
    for (const std::string step : {"open", "write", "fsync", "rename", "flush_folder"}) {
        for (const std::string when : {"before", "after"}) {
            SCOPED_TRACE(fmt::format("write {} {} {}", write, when, step));
            const Scene scene;
            const auto killed = scene.probe({std::to_string(write), step, when});
            EXPECT_EQ(killed.exit_code, -1);
            EXPECT_EQ(killed.out, "");
            const bool on_disk = step == "flush_folder" || (step == "rename" && when == "after");
            expect_quiet(scene, scene.probe());

            // The platform took the batch; only a settling that never reached
            // the disk sends it again, with the same ids.
            const bool settling = write == first_settling || write == last_settling;
            EXPECT_EQ(scene.batches(), expected_batches(settling && !on_disk ? write : 0));

            const auto plan_ends = [&](Write mark, Write result) {
                const bool cut = (write == mark && on_disk) || (write == result && !on_disk);
                const bool never_ran = write == mark && on_disk;
                return std::pair{cut ? cut_off : ok, never_ran ? 0u : 1u};
            };
            const auto [reply_told, replies] = plan_ends(reply_mark, reply_result);
            EXPECT_EQ(scene.calls("gmail_createDraft"), replies);
            EXPECT_EQ(scene.calls("gmail_sendDraft"), replies);
            const auto [archive_told, archives] = plan_ends(archive_mark, archive_result);
            EXPECT_EQ(scene.calls("gmail_batchModify"), archives);
            for (const auto& [plan, expected] : {std::pair{reply_plan, reply_told}, std::pair{archive_plan, archive_told}}) {
                const auto told = scene.told(plan);
                EXPECT_FALSE(told.empty()) << plan;
                EXPECT_TRUE(std::ranges::all_of(told, [&](const std::string& one) { return one == expected; }))
                    << plan << ": " << testing::PrintToString(told);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, WatchCrashPoints, ::testing::Range<std::size_t>(1, writes + 1));

}  // namespace
}  // namespace corvane::agents::watch
