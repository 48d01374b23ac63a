// The Linux platform's pure parts: the readers of kernel text, the names it
// builds, its judgement of the computer, the configuration, the noted
// control states and the scope registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "agents/resources/linux/linux.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::resources::linux {
namespace {

constexpr std::uint64_t gib = 1'073'741'824;
// Stands for "no limit set": limit() answers it for the kernel's word max, and megabytes() shows
// it as unknown rather than as a size.
constexpr auto no_limit = std::numeric_limits<std::uint64_t>::max();
using Opt = std::optional<std::uint64_t>;

// The key has to match a whole word, so "anon_thp 7" is passed over when anon is asked for. A line
// holding the key and a value that does not parse ends the search: "anon x" gives nothing although
// "anon 9" follows. A line with the key alone does not count as a match, so "anon\nanon 5" gives
// 5. A plus sign and a trailing carriage return are accepted, a minus sign is not.
TEST(LinuxReaders, StatValueFirstMatchingLineDecides) {
    struct Case {
        const char* text;
        const char* key;
        Opt value;
    };
    const Case cases[] = {
        {"anon 4096\nfile 12\n", "anon", 4096},
        {"anon 4096\nfile 12\n", "file", 12},
        {"anon 4096\nfile 12\n", "shmem", std::nullopt},
        {"anon_thp 7\nanon 9\n", "anon", 9},
        {"anon x\nanon 9\n", "anon", std::nullopt},
        {"anon\nanon 5", "anon", 5},
        {"populated 0\n", "populated", 0},
        {"max +3\r\n", "max", 3},
        {"max -3\n", "max", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.text} + " / " + c.key);
        EXPECT_EQ(stat_value(c.text, c.key), c.value);
    }
}

TEST(LinuxReaders, WrittenBytesPressureAndLimits) {
    // Written bytes are summed over all devices: 4096 from 8:0 and 100 from 8:16 make 4196. The
    // rbytes and wios fields must not leak into the sum.
    EXPECT_EQ(io_written("8:0 rbytes=10 wbytes=4096 rios=1 wios=2\n8:16 rbytes=0 wbytes=100 rios=0 wios=1\n"), 4196u);
    EXPECT_EQ(io_written(""), 0u);
    // Values that do not parse add nothing instead of spoiling the total, so of -5, +7 and an
    // empty value only 7 remains.
    EXPECT_EQ(io_written("wbytes=-5 wbytes=+7 wbytes="), 7u);
    EXPECT_EQ(proc_written("rchar: 10\nwrite_bytes: 8192\n"), Opt{8192});
    EXPECT_EQ(proc_written("write_bytes:\n"), std::nullopt);

    const char* pressure = "some avg10=1.50 avg60=0.00 avg300=0.00 total=1\nfull avg10=0.25 avg60=0 avg300=0 total=0\n";
    EXPECT_EQ(pressure_avg10(pressure, "some"), 1.5);
    EXPECT_EQ(pressure_avg10(pressure, "full"), 0.25);
    // A missing line, or a line without its avg10 field, has to read as unknown and not as 0.0,
    // which would pass for a computer without pressure.
    EXPECT_EQ(pressure_avg10("some avg10=1.50 total=1\n", "full"), std::nullopt);
    EXPECT_EQ(pressure_avg10("some avg60=1.50\n", "some"), std::nullopt);

    EXPECT_EQ(limit("max\n"), Opt{no_limit});
    EXPECT_EQ(limit("  4096 "), Opt{4096});
    EXPECT_EQ(limit(""), std::nullopt);
    EXPECT_EQ(limit("-1"), std::nullopt);
    // This is 2^64, one more than the type can hold. It must be refused, not wrapped to 0 or
    // clamped to the value that means no limit.
    EXPECT_EQ(limit("18446744073709551616"), std::nullopt);

    // The text is quota and period: 200000 / 100000 is 2 CPUs, so it holds for 2 and not for 3. A
    // zero period is refused even when 0 CPUs are asked for, and max matches no number.
    EXPECT_TRUE(cpu_max_holds("200000 100000\n", 2));
    EXPECT_FALSE(cpu_max_holds("200000 100000\n", 3));
    EXPECT_FALSE(cpu_max_holds("max 100000\n", 2));
    EXPECT_FALSE(cpu_max_holds("0 0\n", 0));

    EXPECT_TRUE(io_weight_holds("default 100\n8:0 50\n", 100));
    EXPECT_FALSE(io_weight_holds("8:0 50\n", 50));
    // 70000 - 65536 = 4464, so a reader that cut the weight to 16 bits would wrongly report a
    // match here.
    EXPECT_FALSE(io_weight_holds("default 70000\n", 4464));

    EXPECT_TRUE(holds_pid("12\n4242\n", 4242));
    // Lines are compared as trimmed numbers, and a line that is no number is skipped without
    // ending the search.
    EXPECT_TRUE(holds_pid("x\n 7 \n", 7));
    EXPECT_FALSE(holds_pid("", 4242));
}

TEST(LinuxReaders, OwnPlaceAndVersion) {
    const std::string app = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x-4242.scope\n";
    EXPECT_EQ(own_cgroup(app), "/user.slice/user-1000.slice/user@1000.service/app.slice/app-x-4242.scope");
    EXPECT_EQ(own_cgroup("12:pids:/a\n1:name=systemd:/b\n"), std::nullopt);
    // An empty path is still an answer, distinct from the missing "0::" line in the check before,
    // which gives no value.
    EXPECT_EQ(own_cgroup("0::\n"), "");
    EXPECT_EQ(manager_root(app, 1000), "/user.slice/user-1000.slice/user@1000.service");
    EXPECT_EQ(manager_root(app, 1001), std::nullopt);
    EXPECT_EQ(manager_root("0::/user.slice/user-1000.slice/user@1000.service\n", 1000), std::nullopt);
    // The scope counts as the app's own only if its name carries the given pid and it lies under
    // app.slice. The same name under session.slice is refused, and so is a bare scope name with no
    // slice before it.
    EXPECT_EQ(own_app_scope(app, 4242), "app-x-4242.scope");
    EXPECT_EQ(own_app_scope(app, 4243), std::nullopt);
    EXPECT_EQ(own_app_scope("0::/user.slice/user-1000.slice/user@1000.service/session.slice/app-x-4242.scope\n", 4242),
              std::nullopt);
    EXPECT_EQ(own_app_scope("0::app-x-1.scope\n", 1), std::nullopt);

    EXPECT_EQ(parse_version("  252\n"), 252u);
    // Reading skips leading blanks and stops after the first run of digits, so the bracketed
    // package version does no harm. Text before the number does, and 4294967296 is refused because
    // it is 2^32, one past 32 bits.
    EXPECT_EQ(parse_version("255 (255.4-1)"), 255u);
    EXPECT_EQ(parse_version("systemd 252"), std::nullopt);
    EXPECT_EQ(parse_version(""), std::nullopt);
    EXPECT_EQ(parse_version("4294967296"), std::nullopt);
}

TEST(LinuxReaders, AssessInOrder) {
    const std::string inside = "0::/user.slice/user-7.slice/user@7.service/app.slice/x.scope\n";
    struct Case {
        const char* name;
        Facts facts;
        std::expected<Host, Reason> result;
    };
    // The four refusing rows have one bad fact apiece, so the expected reason can come from that
    // fact alone. Missing controllers are no refusal: they yield a Host with its flags off. Names
    // are compared as whole words, so cpuset must not pass for cpu.
    const Case cases[] = {
        {"no cgroup v2 first", {false, "252", inside, "cpu io memory pids", 7}, std::unexpected(Reason::no_cgroup_v2)},
        {"no version", {true, std::nullopt, inside, "memory", 7}, std::unexpected(Reason::no_user_manager)},
        {"version not a number", {true, " v252", inside, "memory", 7}, std::unexpected(Reason::no_user_manager)},
        {"outside", {true, "252", "0::/system.slice/x.service\n", "memory", 7},
         std::unexpected(Reason::outside_user_manager)},
        {"all four", {true, "253", inside, "cpu io memory pids\n", 7}, Host{253, true, true, true, true}},
        {"whole words", {true, "252", inside, "cpuset hugetlb", 7}, Host{252, false, false, false, false}},
        {"no delegation file", {true, "252", inside, std::nullopt, 7}, Host{252, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assess(c.facts), c.result);
    }
}

TEST(LinuxReaders, IoWeightsHonoured) {
    // The bracketed scheduler is the active one. Weights count as honoured when that is bfq, or
    // when the second text has a line with enable=1; bfq merely being on offer is not enough, and
    // an empty list of disks gives false.
    EXPECT_TRUE(io_weight_honoured({"mq-deadline kyber [bfq] none\n"}, ""));
    EXPECT_FALSE(io_weight_honoured({"[mq-deadline] kyber bfq none\n"}, "8:0 enable=0 ctrl=auto\n"));
    EXPECT_TRUE(io_weight_honoured({"[mq-deadline] kyber bfq none\n"}, "8:0 enable=1 ctrl=auto\n"));
    EXPECT_FALSE(io_weight_honoured({}, ""));
}

TEST(LinuxNames, SlugsUnitsMegabytesAndExecutables) {
    EXPECT_EQ(id_slug(""), "my_corvane");
    // These four bytes are two UTF-8 characters and become two underscores, so replacement goes by
    // character, not by byte.
    EXPECT_EQ(id_slug("\xC3\xA9\xC3\xA8"), "__");
    EXPECT_EQ(id_slug("app.My-Corvane"), "app_my_corvane");
    // Characters other than letters and digits are dropped from the session id, and what is left
    // is cut to 12 characters, as the next check shows. The trailing number keeps units apart
    // whose shortened ids are equal.
    EXPECT_EQ(unit_name("s", "agent:Ab_12/x", 7), "s-session-agentAb12x-7.scope");
    EXPECT_EQ(unit_name("s", "0123456789abcdef", 9), "s-session-0123456789ab-9.scope");
    // Megabytes are 1,048,576 bytes, rounded down: 1,572,864 is 1.5 of them and shows as 1.
    EXPECT_EQ(megabytes(1'572'864), "1 MB");
    EXPECT_EQ(megabytes(1'048'575), "0 MB");
    EXPECT_EQ(megabytes(0), "unknown");
    EXPECT_EQ(megabytes(std::nullopt), "unknown");
    EXPECT_EQ(megabytes(no_limit), "unknown");
    // The kernel's " (deleted)" suffix is stripped from the path. The second argument is the
    // trimmed fallback, used when no path is left.
    EXPECT_EQ(exe_of("/usr/bin/node (deleted)", "node"), "/usr/bin/node");
    EXPECT_EQ(exe_of(std::nullopt, "  node\n"), "node");
    EXPECT_EQ(exe_of(" (deleted)", ""), std::nullopt);
    EXPECT_EQ(State::unavailable(Reason::read_back_mismatch).word(), "unavailable (read_back_mismatch)");
    EXPECT_EQ(State::applied_unverified().word(), "applied, read back at the first session");
}

TEST(LinuxConfig, MemoryTargetAndPoolLimitByMode) {
    struct Case {
        const char* name;
        std::uint64_t total;
        Mode mode;
        Opt target;
        std::uint64_t pool_limit;
    };
    // The target is the total less the larger of 4 GiB and 35 percent, and is absent when under 1
    // GiB is left: 5 GiB leaves exactly 1 GiB, 4.5 GiB only half of one. Mode changes the process
    // limit, not the target. For 16 GiB the result is 170,393 × 65,536, a whole multiple of 64
    // KiB.
    const Case cases[] = {
        {"16 GiB", 16 * gib, Mode::personal, 11'166'875'648, 8192},
        {"8 GiB", 8 * gib, Mode::personal, 4 * gib, 8192},
        {"5 GiB is enough", 5 * gib, Mode::dedicated, gib, 16384},
        {"4.5 GiB is not", 4 * gib + gib / 2, Mode::personal, std::nullopt, 8192},
        {"unreadable", 0, Mode::personal, std::nullopt, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = platform::config_for(c.total, "app.My-Corvane", c.mode, "/data");
        EXPECT_EQ(config.memory_target, c.target);
        EXPECT_EQ(config.pool_process_limit, c.pool_limit);
        EXPECT_EQ(config.slug, "app_my_corvane");
        EXPECT_EQ(config.swap_ceiling, std::nullopt);
    }
}

// The configuration belongs to the process and the first call wins. An earlier configure() by
// another test in the same process would therefore make this one fail.
TEST(LinuxConfig, FirstConfigurationStays) {
    support::TempDir data{"corvane-config"};
    platform::configure("first", data.path());
    platform::configure("second", data.path());
    ASSERT_NE(platform::config(), nullptr);
    EXPECT_EQ(platform::config()->slug, "first");
}

// Five notes give four lines, because repeating the mismatch changes nothing. States are kept per
// control name and outlive the test, so another test in this process that noted these names first
// could change the count.
TEST(LinuxNote, LogsEachChangeOnce) {
    auto& capture = support::LogCapture::install();
    capture.clear();
    const auto mismatch = State::unavailable(Reason::read_back_mismatch);
    platform::note("processes (session)", State::unavailable(Reason::controller_not_delegated));
    platform::note("processes (session)", mismatch);
    platform::note("processes (session)", mismatch);
    platform::note("processes (pool)", State::applied_unverified());
    platform::note("processes (pool)", State::enforced());
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "resources: processes (session): unavailable (controller_not_delegated)");
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[1].message, "resources: processes (session): unavailable (read_back_mismatch)");
    EXPECT_EQ(lines[2].message, "resources: processes (pool): applied, read back at the first session");
    EXPECT_EQ(lines[2].level, log::Level::info);
    EXPECT_EQ(lines[3].message, "resources: processes (pool): enforced");
    EXPECT_EQ(platform::noted("processes (session)"), mismatch);
    EXPECT_EQ(platform::noted("memory (pool)"), std::nullopt);
}

// Stands in for the maker of units. It only records stops and leaves names untouched, so a stopped
// unit is still handed out by the next make().
struct RecordingMaker final : Maker {
    std::vector<std::string> stops;
    std::map<std::string, std::string> names;  // sid to the unit the next make answers
    std::optional<std::string> make(std::string_view sid, std::uint32_t) override {
        auto found = names.find(std::string{sid});
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
    void stop(const std::string& unit) override { stops.push_back(unit); }
};

TEST(ScopeRegistry, AttachReleaseAndTrip) {
    RecordingMaker maker;
    Scoped registry{maker};
    maker.names = {{"b", "u-b1"}, {"a", "u-a"}};
    registry.attach("b", 1);
    registry.attach("a", 2);
    registry.attach("none", 3);  // no unit made: nothing recorded
    registry.attach("b", 1);     // the same unit again stops nothing
    EXPECT_TRUE(maker.stops.empty());
    // A different unit for the same session replaces the recorded one, and the registry must stop
    // the old unit or it would be left running without an owner.
    maker.names["b"] = "u-b2";
    registry.attach("b", 4);
    EXPECT_EQ(maker.stops, (std::vector<std::string>{"u-b1"}));
    // The pairs come back ordered by session id, although "b" was attached first.
    EXPECT_EQ(registry.all(), (std::vector<std::pair<std::string, std::string>>{{"a", "u-a"}, {"b", "u-b2"}}));

    EXPECT_EQ(registry.trip("none"), std::unexpected(std::string{"the session has no compartment"}));
    // A trip stops the unit but keeps the entry, which is why two are still counted and why
    // release() then stops u-a a second time. Releasing an unknown session stops nothing.
    EXPECT_TRUE(registry.trip("a").has_value());
    EXPECT_EQ(registry.len(), 2u);
    registry.release("a");
    registry.release("unknown");
    EXPECT_EQ(maker.stops, (std::vector<std::string>{"u-b1", "u-a", "u-a"}));
    EXPECT_EQ(registry.of("a"), std::nullopt);
    EXPECT_EQ(registry.of("b"), "u-b2");
}

}  // namespace
}  // namespace corvane::agents::resources::linux
