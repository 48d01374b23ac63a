// Volume readings, the thresholds and the low-disk notice.

#include <sys/statvfs.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "agents/disk/disk.h"
#include "support/core.h"

namespace corvane::agents::disk {
namespace {

constexpr std::uint64_t gb = 1'000'000'000;

TEST(DiskThresholds, AreTenFiveAndTwoPercentWithinTheirCaps) {
    struct Case {
        std::uint64_t total;
        Thresholds expected;
    };
    // 10 percent of 2000 GB is 200 GB, but the caps hold the limits at 100, 50 and 20 GB; on 200
    // GB the plain shares of 20, 10 and 4 GB are under them. The largest total checks that the
    // arithmetic does not wrap.
    const Case cases[] = {
        {2'000 * gb, {.warn = 100 * gb, .low = 50 * gb, .floor = 20 * gb}},
        {200 * gb, {.warn = 20 * gb, .low = 10 * gb, .floor = 4 * gb}},
        {99, {.warn = 9, .low = 4, .floor = 1}},  // the divisions round down
        {0, {}},
        {std::numeric_limits<std::uint64_t>::max(), {.warn = 100 * gb, .low = 50 * gb, .floor = 20 * gb}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(thresholds_for(c.total), c.expected);
        EXPECT_EQ(AppVolume{"/"}.thresholds(Reading{.free_bytes = 0, .total_bytes = c.total}), c.expected);
    }
}

TEST(DiskTexts, PrintOneDecimalAndAWholePercentWithoutOverflow) {
    EXPECT_EQ(gb_one_decimal(12'345'678'901), "12.3");
    EXPECT_EQ(gb_one_decimal(0), "0.0");
    EXPECT_EQ(percent_free(80 * gb, 2'000 * gb), 4u);
    // A total of 0 gives 0 percent instead of a division by zero.
    EXPECT_EQ(percent_free(1, 0), 0u);
    // Multiplying these figures by 100 in 64 bits would overflow. Half of the maximum is rounded
    // down, so it lies just under 50 percent and gives 49.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(percent_free(max, max), 100u);
    EXPECT_EQ(percent_free(max / 2, max), 49u);
    EXPECT_EQ(notice_text(80 * gb, 2'000 * gb),
              "[This computer] The disk has 80.0 GB free (4%). Before more work, delete what you created and no "
              "longer need: build folders (target, node_modules, dist), worktrees of finished tasks, scratch files, "
              "and test browsers, servers or VMs you started. Do not delete unsaved work or anything you did not "
              "create. At 2% free the app stops all agent work on this computer.");
}

TEST(DiskRead, GivesTheVolumesFiguresAndNothingForAnUnreadablePath) {
    support::TempDir dir{"corvane-disk"};
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &figures), 0);
    const auto reading = read(dir.path());
    ASSERT_TRUE(reading);
    // statvfs counts f_blocks in units of f_frsize; the cast makes the product 64 bits wide.
    EXPECT_EQ(reading->total_bytes, static_cast<std::uint64_t>(figures.f_frsize) * figures.f_blocks);
    // Other programs may change the free space between the two calls, so it is checked against a
    // range and not an exact figure.
    EXPECT_GT(reading->free_bytes, 0u);
    EXPECT_LE(reading->free_bytes, reading->total_bytes);

    // The length of 3 keeps the zero byte in the string. A C call would stop there and read a path
    // named a, so such a path must give nothing.
    EXPECT_EQ(read(std::string{"a\0b", 3}), std::nullopt);
    EXPECT_EQ(read(dir.path() / "gone"), std::nullopt);
    EXPECT_GT(AppVolume{dir.path()}.now(), 1'700'000'000u);
}

TEST(DiskState, TellsTheNoticeOnlyAtAWarnOrCleanLevelWithAReading) {
    DiskState state;
    EXPECT_EQ(state.latest(), std::nullopt);
    EXPECT_EQ(state.disk_notice(), std::nullopt);

    state.set_notice(Notice{.generation = 3, .level = NoticeLevel::warn});
    EXPECT_EQ(state.disk_notice(), std::nullopt);  // no reading yet

    const Reading reading{.free_bytes = 80 * gb, .total_bytes = 2'000 * gb};
    state.set_latest(Latest{.reading = reading, .thresholds = thresholds_for(reading.total_bytes)});
    EXPECT_EQ(state.latest(), reading);
    const auto notice = state.disk_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first, 3u);
    EXPECT_EQ(notice->second, notice_text(reading.free_bytes, reading.total_bytes));

    // The generation and the reading stay; the level alone takes the text away.
    state.set_notice(Notice{.generation = 3, .level = NoticeLevel::none});  // back above the warning level
    EXPECT_EQ(state.disk_notice(), std::nullopt);

    EXPECT_FALSE(state.held());
    state.set_hold(FloorState{.held = true});
    // Setting cleaned must leave held and told as they were.
    state.note_cleaned();
    EXPECT_TRUE(state.held());
    EXPECT_EQ(state.hold(), (FloorState{.held = true, .told = false, .cleaned = true}));
}

}  // namespace
}  // namespace corvane::agents::disk
