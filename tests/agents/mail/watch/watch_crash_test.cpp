// Crash points of the watch's own writes: an account is watched in a real
// child (its polls, its drain and the plans of both) against the fake
// platform and the extension's stand-in, killed with SIGKILL just before or
// after each step of each record and plans write; a restarted child then
// watches until quiet. Whatever the kill, every message is held once and
// sorted, a message whose settling is on disk is never offered again, a
// plan runs at most once, and one cut off between its mark and its result
// is answered "interrupted_unknown". The one window no local write closes,
// the platform's taking of a batch whose settling never reached the disk,
// sends that batch once more with the same ids.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/mail/watch/plan_ledger.h"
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

constexpr std::string_view report_target = "/api/corvane/desktop/google/watch/report";
constexpr std::string_view sort_target = "/api/corvane/desktop/google/watch/sort";
constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";
constexpr std::size_t mailbox = 6;
constexpr std::uint64_t reply_plan = 5;
constexpr std::uint64_t archive_plan = 6;
// In a run without a kill: the first poll's keeping, the batch's settling
// and the quiet poll's keeping; the mark and the result of each plan.
constexpr std::size_t record_writes = 3;
constexpr std::size_t plans_writes = 4;

constexpr std::string_view message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\nSee you.\r\n";

std::string mail_id(std::size_t n) { return fmt::format("m{:02}", n); }

// The first message is the one replied to; the others are promotions.
Json message_of(std::size_t n) {
    return Json{{"id", mail_id(n)},
                {"threadId", "t1"},
                {"labelIds", n == 1 ? Json{"INBOX"} : Json{"INBOX", "CATEGORY_PROMOTIONS"}},
                {"from", "Ann <ann@example.org>"},
                {"subject", "Lunch"},
                {"date", "Mon, 2 Mar 2026 10:00:00 +0000"},
                {"snippet", "See you."},
                {"raw", support::gmail_raw(message)}};
}

struct Counts {
    std::size_t requests = 0;
    std::size_t drafts = 0;
    std::size_t sends = 0;
    std::size_t archives = 0;
};

// One account, its mailbox, the platform and the extension's scenario;
// fresh for every kill.
class Scene {
public:
    Scene() {
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        const Json reply = {{"id", reply_plan}, {"account", local_},   {"kind", "reply"}, {"message_ids", {mail_id(1)}},
                            {"thread_id", "t1"}, {"text", "Yes"}};
        const Json archive = {{"id", archive_plan}, {"account", local_}, {"kind", "archive"},
                              {"message_ids", {mail_id(2)}}};
        // Every report hands out both plans until it hears of them; the
        // sort's answer hands out the archive too, so the poll's plans and
        // the drain's meet.
        const Json settings = {{"on", true},
                               {"snippets", true},
                               {"triage", {{"on", true}, {"mode", "server"}, {"words", "sort"}}}};
        answer(report_target, Json{{"settings", settings}, {"plans", {reply, archive}}});
        answer(sort_target, Json{{"accepted", 0}, {"plans", {archive}}});
        Json listed = Json::array();
        Json by_id = {{"$by", "messageId"}};
        for (std::size_t n = 1; n <= mailbox; ++n) {
            listed.push_back(Json{{"id", mail_id(n)}});
            by_id[mail_id(n)] = message_of(n);
        }
        scenario_.set(Json{{"tools",
                            {{"gmail_search", {{"messages", listed}}},
                             {"gmail_get", by_id},
                             {"gmail_createDraft", {{"id", "d1"}}},
                             {"gmail_sendDraft", {{"id", "s1"}}}}}});
        static_cast<void>(support::connect_google_account(data_, local_, platform_.origin(), probe::owner,
                                                          std::string("k\0y", 3), std::string{support::sample_token},
                                                          support::KeyIn::direct_copy));
    }

    support::RunResult probe(std::vector<std::string> kill = {}) const {
        std::vector<std::string> argv{support::built(CORVANE_WATCH_PROBE), home_.path().string(), platform_.origin(),
                                      local_};
        argv.insert(argv.end(), kill.begin(), kill.end());
        return support::run(support::ChildOptions{.argv = argv}, {}, 2 * probe::run_limit);
    }

    [[nodiscard]] std::filesystem::path record_path() const { return *google::watch_file(data_, local_); }
    [[nodiscard]] std::optional<Record> record() const {
        auto read = Record::read(record_path());
        return read ? std::optional{std::move(*read)} : std::nullopt;
    }
    [[nodiscard]] std::optional<PlanLedger> ledger() const { return read_plans(*plans_file(data_, local_)); }

    // The ids of every sort request from the `from`-th request on, with
    // each one's place among all requests.
    [[nodiscard]] std::vector<std::pair<std::size_t, std::vector<std::string>>> batches() const {
        std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
        const auto all = platform_.requests();
        for (std::size_t at = 0; at < all.size(); ++at) {
            if (all[at].path() != sort_target) continue;
            std::vector<std::string> ids;
            const auto body = Json::parse(all[at].body);
            for (const auto& row : body["rows"]) ids.push_back(row["id"].get<std::string>());
            out.emplace_back(at, std::move(ids));
        }
        return out;
    }
    // What the platform was told of a plan from the `from`-th request on.
    [[nodiscard]] std::vector<std::string> told(std::uint64_t plan, std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = platform_.requests();
        for (std::size_t at = from; at < all.size(); ++at) {
            if (all[at].path() != result_target) continue;
            auto body = Json::parse(all[at].body);
            if (body["id"] != plan) continue;
            body.erase("id");
            body.erase("machine_uid");
            out.push_back(body.dump());
        }
        return out;
    }
    [[nodiscard]] std::size_t reports() const {
        const auto all = platform_.requests();
        return static_cast<std::size_t>(
            std::ranges::count_if(all, [](const auto& request) { return request.path() == report_target; }));
    }
    [[nodiscard]] Counts counts() const {
        Counts out{.requests = platform_.requests().size()};
        for (const auto& call : scenario_.tool_calls()) {
            if (call.starts_with("gmail_createDraft ")) ++out.drafts;
            if (call.starts_with("gmail_sendDraft ")) ++out.sends;
            if (call.starts_with("gmail_batchModify ")) ++out.archives;
        }
        return out;
    }
    [[nodiscard]] std::vector<std::string> mail() const {
        std::vector<std::string> ids;
        for (std::size_t n = 1; n <= mailbox; ++n) ids.push_back(mail_id(n));
        return ids;
    }

private:
    void answer(std::string_view target, const Json& data) {
        const auto body = Json{{"status", true}, {"data", data}}.dump();
        platform_.respond("POST", std::string{target}, [body](const support::RecordedRequest&) {
            return support::FakeReply{.status = 200, .body = body};
        });
    }

    support::TempDir home_{"corvane-watch-crash"};
    std::filesystem::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    support::GoogleScenario scenario_{home_.path()};
};

const std::string ok = R"({"ok":true})";
const std::string cut_off = R"({"ok":false,"error":"interrupted_unknown"})";

// Every message of the mailbox read once and sorted; nothing held.
void expect_all_sorted(const Scene& scene) {
    const auto record = scene.record();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->pending.empty()) << record->bytes();
    auto seen = std::vector<std::string>(record->seen.begin(), record->seen.end());
    std::ranges::sort(seen);
    EXPECT_EQ(seen, scene.mail());
}

TEST(WatchCrash, WithoutAKillEveryMessageIsSortedOnceAndEachPlanRunsOnce) {
    const Scene scene;
    const auto run = scene.probe();
    EXPECT_EQ(run.out, fmt::format("quiet {}\n", record_writes + plans_writes)) << run.err;
    expect_all_sorted(scene);
    const auto batches = scene.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].second, scene.mail());
    const auto counts = scene.counts();
    EXPECT_EQ(counts.drafts, 1u);
    EXPECT_EQ(counts.sends, 1u);
    EXPECT_EQ(counts.archives, 1u);
    // Handed out by both reports and by the sort, told each time.
    EXPECT_EQ(scene.told(reply_plan), (std::vector<std::string>{ok, ok}));
    EXPECT_EQ(scene.told(archive_plan), (std::vector<std::string>{ok, ok, ok}));
    EXPECT_EQ(scene.reports(), 2u);
}

// One test per kill step, each killing every write of a run at that step,
// so that ctest runs the series side by side.
struct Step {
    std::string name;
    std::string when;
};
void PrintTo(const Step& step, std::ostream* out) { *out << step.when << " " << step.name; }

struct Kill {
    std::string file;
    std::size_t write = 0;
};

class WatchCrashPoints : public ::testing::TestWithParam<Step> {};

TEST_P(WatchCrashPoints, EveryMessageSortedOnceAndEveryPlanAtMostOnceAcrossAKill) {
    const auto& [step, when] = GetParam();
    const bool on_disk = step == "flush_folder" || (step == "rename" && when == "after");
    std::size_t resent = 0;
    std::size_t cut = 0;
    std::vector<Kill> kills;
    for (std::size_t write = 1; write <= record_writes; ++write) kills.push_back(Kill{"record", write});
    for (std::size_t write = 1; write <= plans_writes; ++write) kills.push_back(Kill{"plans", write});
    for (const auto& [file, write] : kills) {
        SCOPED_TRACE(fmt::format("{} write {} {} {}", file, write, when, step));
        const Scene scene;
        const auto killed = scene.probe({file, std::to_string(write), step, when});
        ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
        const auto at_kill = scene.counts();
        const auto record_at_kill = scene.record();
        const auto ledger_at_kill = scene.ledger();
        const auto restarted = scene.probe();
        EXPECT_TRUE(restarted.out.starts_with("quiet ")) << restarted.out << restarted.err;
        expect_all_sorted(scene);

        // Each message goes to the platform once; only a batch taken in the
        // killed run whose messages were still held on disk goes once more,
        // whole, after the restart.
        std::map<std::string, std::vector<std::pair<std::size_t, std::vector<std::string>>>> offers;
        for (const auto& batch : scene.batches())
            for (const auto& id : batch.second) offers[id].push_back(batch);
        for (const auto& id : scene.mail()) {
            SCOPED_TRACE(id);
            const auto& mine = offers[id];
            ASSERT_FALSE(mine.empty());
            ASSERT_LE(mine.size(), 2u);
            const bool held_at_kill =
                record_at_kill && std::ranges::any_of(record_at_kill->pending, [&](const Pending& entry) {
                    return *id_of(entry.row) == id;
                });
            if (mine.size() == 2) {
                EXPECT_LT(mine[0].first, at_kill.requests);
                EXPECT_GE(mine[1].first, at_kill.requests);
                EXPECT_EQ(mine[0].second, mine[1].second);
                EXPECT_TRUE(held_at_kill);
                ++resent;
            } else if (mine[0].first < at_kill.requests) {
                EXPECT_FALSE(held_at_kill);
            }
        }

        // A plan marked running on disk at the kill is never run again and is
        // answered as cut off; any other is answered as done.
        const auto now = scene.counts();
        EXPECT_LE(now.drafts, 1u);
        EXPECT_LE(now.sends, 1u);
        EXPECT_LE(now.archives, 1u);
        for (const auto plan : {reply_plan, archive_plan}) {
            SCOPED_TRACE(plan);
            const auto* left = ledger_at_kill ? ledger_at_kill->find(plan) : nullptr;
            const bool running = left != nullptr && !left->result;
            const auto after = scene.told(plan, at_kill.requests);
            ASSERT_FALSE(after.empty());
            EXPECT_TRUE(std::ranges::all_of(after, [&](const auto& one) { return one == (running ? cut_off : ok); }))
                << ::testing::PrintToString(after);
            if (running) {
                ++cut;
                const auto ran = plan == reply_plan ? now.drafts + now.sends - at_kill.drafts - at_kill.sends
                                                    : now.archives - at_kill.archives;
                EXPECT_EQ(ran, 0u);
            }
        }
    }
    // The series meets both windows it is there for.
    EXPECT_GT(cut, 0u);
    if (on_disk)
        EXPECT_EQ(resent, 0u);
    else
        EXPECT_GT(resent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, WatchCrashPoints, ::testing::ValuesIn([] {
                             std::vector<Step> steps;
                             for (const std::string when : {"before", "after"})
                                 for (const std::string step : {"open", "write", "fsync", "rename", "flush_folder"})
                                     steps.push_back(Step{step, when});
                             return steps;
                         }()),
                         [](const auto& info) { return info.param.when + "_" + info.param.name; });

}  // namespace
}  // namespace corvane::agents::watch
