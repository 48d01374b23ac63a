#include "agents/disk/sweep/sweep.h"
#include "agents/disk/sweep/apply/apply.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <tuple>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::sweep {
namespace {

// A sweep with listings of its own, read with the real lsof and ps.
apply::Result swept(std::uint64_t now, bool dry_run, const apply::Folders& folders, std::chrono::nanoseconds grace) {
    PassListings listings;
    return apply::run(now, dry_run, folders, listings, grace);
}

OpenFiles set_of(std::string_view lsof_text) {
    OpenFiles set;
    for (auto& path : parse_lsof(lsof_text)) set.insert(path);
    return set;
}

TEST(OpenFiles, OneOrderedLookupAnswersForAWholeFolder) {
    const auto open = set_of("p123\nf4\nnsocket:[1234]\nn/x/a/b\r\nn/x/a-1\nnpipe\n");
    EXPECT_EQ(open, (OpenFiles{"/x/a/b", "/x/a-1"}));
    struct Case {
        std::string_view folder;
        bool used;
    };
    const Case cases[] = {{"/x/a", true},   {"/x/a/b", true}, {"/x", true},     {"/x/ab", false},
                          {"/x/a/bc", false}, {"/x/a-", false}, {"/x/a-1", true}, {"/y", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(in_use(c.folder, open), c.used);
    }
    EXPECT_FALSE(in_use("/x/a", set_of("n/x/a-1\n")));
    EXPECT_TRUE(in_use("/", set_of("n/\n")));
}

TEST(ProcessList, ParsesPsLinesAndAges) {
    const auto proc = parse_ps("   4242     1  1000  01:02:03 /opt/b/chrome   --headless    --x");
    ASSERT_TRUE(proc);
    EXPECT_EQ(*proc, (Proc{.command = "/opt/b/chrome --headless --x", .etime = 3'723, .pid = 4242, .ppid = 1, .uid = 1000}));
    EXPECT_EQ(parse_ps("1 0 0 05")->command, "");
    EXPECT_FALSE(parse_ps("x1 0 0 05 sh"));
    EXPECT_FALSE(parse_ps("1 0 -3 05 sh"));
    EXPECT_FALSE(parse_ps("1 0 0"));

    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> seconds;
    };
    const Case ages[] = {{"2-03:04:05", 183'845}, {"59", 59},         {"01:02", 62},       {"1:00:00", 3'600},
                         {"+1:+2", 62},          {"1-", std::nullopt}, {"-5", std::nullopt}, {"1:x", std::nullopt},
                         {"12:", std::nullopt},  {"::5", std::nullopt}};
    for (const auto& c : ages) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_etime(c.text), c.seconds);
    }
}

TEST(OutsidePrograms, LsofSeesAFileAChildHoldsOpenAndPsListsIt) {
    support::TempDir dir{"corvane-sweep"};
    support::write_file(dir / "held.txt", "x");
    support::Child holder{{.argv = {"sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 600", (dir / "held.txt").string()}}};
    ASSERT_EQ(holder.read_line(std::chrono::seconds(10)), "ready");

    const auto open = apply::open_files();
    ASSERT_TRUE(open);
    EXPECT_TRUE(in_use(apply::canonical(dir.path()), *open));

    const auto list = apply::processes();
    ASSERT_TRUE(list);
    const auto me = std::find_if(list->begin(), list->end(), [&](const Proc& p) { return p.pid == holder.pid(); });
    ASSERT_NE(me, list->end());
    EXPECT_EQ(me->ppid, ::getpid());
    EXPECT_EQ(me->command, "sleep 600");
}

}  // namespace
}  // namespace corvane::agents::sweep

namespace corvane::agents::sweep {
namespace {

TEST(TestBrowsers, OnlyOrphanedHeadlessDrivenBrowsersWithATestProfile) {
    const std::vector<std::filesystem::path> roots{"/tmp", "/var/tmp"};
    const auto proc = [](std::string command, std::int32_t ppid = 1, std::uint64_t age = 7'200, std::uint32_t uid = 1000) {
        return Proc{.command = std::move(command), .etime = age, .pid = 4242, .ppid = ppid, .uid = uid};
    };
    const std::string chrome = "/opt/x/chrome-linux/chrome --headless --remote-debugging-pipe --user-data-dir=/tmp/p";
    struct Case {
        std::string name;
        Proc proc;
        bool planned;
    };
    const Case cases[] = {
        {"orphan", proc(chrome), true},
        {"parent alive", proc(chrome, 4242), false},
        {"59 minutes", proc(chrome, 1, 3'540), false},
        {"exactly an hour", proc(chrome, 1, 3'600), false},
        {"other user", proc(chrome, 1, 7'200, 1001), false},
        {"not headless", proc("/opt/chrome --remote-debugging-pipe --user-data-dir=/tmp/p"), false},
        {"home profile", proc("/opt/chrome --headless --remote-debugging-pipe --user-data-dir=/home/p/.config/c"), false},
        {"playwright profile", proc("/opt/chrome --headless --remote-debugging-pipe --user-data-dir=/home/p/playwright_x1"), true},
        {"port", proc("/opt/chrome --headless=new --remote-debugging-port=0 --user-data-dir=/var/tmp/p"), true},
        {"pipe with value", proc("/opt/chrome --headless --remote-debugging-pipe=x --user-data-dir=/tmp/p"), false},
        {"tmp prefix only", proc("/opt/chrome --headless --remote-debugging-pipe --user-data-dir=/tmpx/p"), false},
        {"testing build", proc("/opt/Google Chrome for Testing --headless --remote-debugging-pipe --user-data-dir=/tmp/p"), true},
        {"other program", proc("/usr/bin/node --headless --remote-debugging-pipe --user-data-dir=/tmp/p"), false},
        {"no arguments", proc("/opt/chrome"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orphan_chromes({c.proc}, 1000, roots).size(), c.planned ? 1u : 0u);
    }
    for (const auto& [pattern, name, matches] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"*-chrome*", "a-chrome", true}, {"*-cdp", "x-cdp", true}, {"*-cdp", "x-cdpy", false},
             {"chrome-*", "chrome-", true}, {"a*a", "a", false}, {"a*b*c", "abc", true}, {"a*bb*c", "abc", false},
             {"rc35-*", "rc35", false}, {"x", "x", true}}) {
        EXPECT_EQ(name_matches(pattern, name), matches) << pattern << " " << name;
    }
}

void age_tree(const std::filesystem::path& root, std::uint64_t when) {
    const struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator{root}) ::lutimes(entry.path().c_str(), times);
    ::lutimes(root.c_str(), times);
}

class Sweep : public ::testing::Test {
protected:
    void SetUp() override { logs.clear(); }
    std::filesystem::path leftover(const std::filesystem::path& where, const std::string& name,
                                   const std::string& inside = "f") {
        const auto dir = where / name;
        support::write_file(dir / inside, std::string(2'000'000, 'x'));
        age_tree(dir, now - 2 * 86'400);
        return dir;
    }
    support::TempDir tmp{"corvane-tmp"};
    support::TempDir temp{"corvane-temp"};
    std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
    support::LogCapture& logs = support::LogCapture::install();
};

TEST_F(Sweep, RemovesOnlySafeLeftoversAndADryRunOnlySaysSo) {
    const auto scratch = leftover(tmp.path(), "chrome-1");
    const auto profile = leftover(tmp.path(), "a-cdp", "Default/x");
    const auto plain_cdp = leftover(tmp.path(), "b-cdp");
    const auto repo = leftover(tmp.path(), "chrome-repo", ".git/HEAD");
    const auto fresh = tmp / "chrome-fresh";
    support::write_file(fresh / "f", "x");
    support::write_file(tmp / "chrome-file", "x");
    const auto artifacts = leftover(temp.path(), "playwright-artifacts-1");
    const auto named = leftover(temp.path(), "playwright-artifacts-2");
    support::Child runner{{.argv = {"sh", "-c", "echo ready; sleep 600", "playwright-artifacts-2"}}};
    ASSERT_EQ(runner.read_line(std::chrono::seconds(10)), "ready");

    const apply::Folders folders{.tmp = tmp.path(), .temp = temp.path()};
    const auto dry = swept(now, true, folders, std::chrono::seconds(0));
    EXPECT_EQ(dry.leftovers.removed, 3u);
    EXPECT_GE(dry.leftovers.bytes, 6'000'000u);
    const auto lines = logs.take_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "agents: sweep would remove a scratch folder of 2 MB"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "agents: sweep would remove a Playwright folder of 2 MB"), 1);
    EXPECT_TRUE(std::filesystem::exists(scratch));

    const auto done = swept(now, false, folders, std::chrono::seconds(0));
    EXPECT_EQ(done.leftovers.removed, 3u);
    EXPECT_EQ(done.leftovers.failed, 0u);
    for (const auto& gone : {scratch, profile, artifacts}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
    for (const auto& kept : {plain_cdp, repo, fresh, named, tmp / "chrome-file"})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

TEST_F(Sweep, AFolderAnotherProcessHoldsOpenStays) {
    const auto held = leftover(tmp.path(), "chrome-held");
    support::Child holder{{.argv = {"sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 600", (held / "f").string()}}};
    ASSERT_EQ(holder.read_line(std::chrono::seconds(10)), "ready");
    const auto result = swept(now, false, {.tmp = tmp.path(), .temp = temp.path()}, std::chrono::seconds(0));
    EXPECT_EQ(result.leftovers, housekeeping::Tally{});
    EXPECT_TRUE(std::filesystem::exists(held));
}

}  // namespace
}  // namespace corvane::agents::sweep
