// The auto-archive over conversation threads, and the daily pass that runs
// it at start and once a day of wall-clock time.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/tasks/auto_archive.h"
#include "agents/runtime/tasks/periodic.h"
#include "rt/spawn.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fixed_listings.h"
#include "wake_fixture.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint64_t day = 86'400;
// The tests' present is 8,640,000 s on the epoch scale. Ages are subtracted from it unsigned, so a
// row can start or end at most 100 days back before the subtraction wraps.
constexpr std::uint64_t now = 100 * day;

// The defaults describe a row that is archived when it stands alone: exited, and ended 8 days ago
// against an age limit of 7. A case sets only what it is about, so changing a default here shifts
// the meaning of the cases that leave that field out.
struct Row {
    std::string sid;
    std::string state = "exited";
    std::optional<std::uint64_t> ended_days_ago = 8;
    std::uint64_t started_days_ago = 9;
    bool pinned = false;
    bool kept = false;
    bool archived = false;
    std::optional<std::string> from{};
    std::optional<std::string> in{};
};

journal::IndexEntry entry_of(const Row& row) {
    journal::IndexEntry entry;
    entry.sid = row.sid;
    entry.engine = "codex";
    entry.cwd = "/w";
    entry.anchor = nlohmann::ordered_json{{"kind", "item"}, {"group", 1}, {"id", 2}};
    entry.state = session::state_of(row.state);
    entry.started = now - row.started_days_ago * day;
    // Without an end the age is judged by `started`, 9 days back by default, so such a row is
    // still old enough.
    if (row.ended_days_ago) entry.ended = now - *row.ended_days_ago * day;
    entry.pinned = row.pinned;
    entry.kept = row.kept;
    entry.archived = row.archived;
    // The two directions of a link differ in shape: the link back is an object with the sid
    // inside, the link forward a bare sid. A case may set just one of them.
    if (row.from) entry.continued_from = nlohmann::ordered_json{{"sid", *row.from}, {"memory", "m"}};
    entry.continued_in = row.in;
    return entry;
}

TEST(AutoArchive, WholeThreadsOlderThanTheAgeAreArchived) {
    // `archived` holds the sids the call must return, which are the newly archived ones, and
    // `live` stands for the sids in the session map.
    struct Case {
        std::string_view name;
        std::vector<Row> rows;
        std::vector<std::string> archived;
        std::set<std::string> live{};
    };
    // One entry that may not go holds back its whole thread: with "b" ended 2 days ago, "a" stays
    // too, although it ended 8 days ago. The limit is strict: an end 7 days back gives 604,800 s,
    // equal to the age and not beyond it.
    const Case cases[] = {
        {"alone, ended 8 days ago", {{.sid = "a"}}, {"a"}},
        {"no end: its start counts", {{.sid = "a", .ended_days_ago = std::nullopt}}, {"a"}},
        {"continued by a successor that ended 2 days ago",
         {{.sid = "a", .in = "b"}, {.sid = "b", .ended_days_ago = 2, .from = "a"}},
         {}},
        {"linked only one way still one thread",
         {{.sid = "a"}, {.sid = "b", .ended_days_ago = 2, .from = "a"}},
         {}},
        {"a thread of two old ones", {{.sid = "a", .in = "b"}, {.sid = "b", .state = "failed", .from = "a"}}, {"a", "b"}},
        {"ended exactly seven days ago", {{.sid = "a", .state = "failed", .ended_days_ago = 7}}, {}},
        {"pinned anywhere in the thread", {{.sid = "a", .in = "b"}, {.sid = "b", .pinned = true, .from = "a"}}, {}},
        {"kept anywhere in the thread", {{.sid = "a", .kept = true, .in = "b"}, {.sid = "b", .from = "a"}}, {}},
        {"an entry still waiting", {{.sid = "a", .in = "b"}, {.sid = "b", .state = "waiting", .from = "a"}}, {}},
        {"an entry still running", {{.sid = "a", .state = "running", .ended_days_ago = std::nullopt}}, {}},
        {"live in the session map", {{.sid = "a"}}, {}, {"a"}},
        {"already archived is not counted", {{.sid = "a", .archived = true, .in = "b"}, {.sid = "b", .from = "a"}}, {"b"}},
        {"a link to a row not in the index", {{.sid = "a", .from = "gone"}}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal::Index index;
        for (const auto& row : c.rows) index.sessions.push_back(entry_of(row));
        EXPECT_THAT(index.auto_archive(now, 7 * day, c.live), UnorderedElementsAreArray(c.archived));
        for (const auto& entry : index.sessions) {
            const bool expected = std::ranges::find(c.archived, entry.sid) != c.archived.end();
            // Checked in one direction only: in the "already archived" case "a" carries the flag
            // without being returned, so a flagged entry need not be in the list.
            if (expected) {
                EXPECT_TRUE(entry.archived) << entry.sid;
            }
        }
    }
    // An age beyond now archives nothing.
    journal::Index index;
    index.sessions.push_back(entry_of({.sid = "a"}));
    // The age is one second more than `now`. A plain unsigned `now - age` would wrap to a huge
    // cutoff and make the entry look old.
    EXPECT_TRUE(index.auto_archive(now, now + 1, {}).empty());
}

class DailyPassTest : public WakeFixture {
protected:
    // The pass's housekeeping runs on fixed listings: its schedule is the subject.
    void SetUp() override {
        WakeFixture::SetUp();
        app->manage<sweep::Readers>(support::fixed_listings());
    }
    void add_entry(const Row& row) {
        sessions().index.with([&](journal::Index& index) { index.sessions.push_back(entry_of(row)); });
    }
};

TEST_F(DailyPassTest, RunsAtStartAndAgainWhenTheWallClockPassedADay) {
    // `entry_of` counts its ages back from `now`, so the pass must read the same instant, set
    // before it is spawned.
    clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{now}});
    add_entry({.sid = "old"});
    // Too young for the first pass, this row is 8 days past its end once the wall clock has moved
    // on a week, and is the one the second pass archives.
    add_entry({.sid = "recent", .ended_days_ago = 1});
    agents::task_group(runtime()).spawn("daily pass", daily_pass(*app));
    ASSERT_TRUE(support::wait_until([&] { return logged("agents: auto-archived 1 session(s) older than 7 days") == 1; }));
    const auto saved = support::read_file(sessions().index_path());
    EXPECT_NE(saved.find(R"("archived": true)"), std::string::npos) << saved;

    // The computer slept across the next deadline: the pass runs on waking.
    ASSERT_TRUE(asleep_for(10s));
    // Only the wall clock jumps here. The sleeping pass notices nothing until the manual clock
    // completes its 10 s step, which is why the advance follows.
    clock.set_wall(clock.wall_now() + 7 * 24h);
    clock.advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return logged("agents: auto-archived 1 session(s)") == 1; }));
    // Asleep again means the second pass is over, so it cannot write the index file after the
    // removal below.
    ASSERT_TRUE(asleep_for(10s));

    // Nothing left to archive: logged as 0, the index not saved again.
    std::filesystem::remove(sessions().index_path());
    clock.set_wall(clock.wall_now() + 2 * 24h);
    clock.advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return logged("agents: auto-archived 0 session(s)") == 1; }));
    EXPECT_FALSE(std::filesystem::exists(sessions().index_path()));
}

}  // namespace
}  // namespace corvane::agents
