/*
 * Checks which Cargo build folders are found and when they are cleaned. make_target builds a small
 * folder in a temporary directory and age_tree sets its times back, so idle time can be tested
 * without waiting. The first tests settle what counts as a build folder and where one is looked
 * for. The cleaning tests compare the returned tally with what is left on disk.
 */
#include "agents/disk/housekeeping/build_output.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/core.h"

namespace corvane::agents::housekeeping {
namespace {

constexpr std::string_view signature = "Signature: 8a477f597d28d172789f06886806bc55\n# cache\n";

void age_tree(const std::filesystem::path& root, std::uint64_t when) {
    const struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator{root}) ::lutimes(entry.path().c_str(), times);
    ::lutimes(root.c_str(), times);
}

// A build folder as Cargo leaves it: tag, rustc facts, a lock in debug/.
std::filesystem::path make_target(const std::filesystem::path& parent, std::size_t bytes = 1000) {
    const auto target = parent / "target";
    support::write_file(target / "CACHEDIR.TAG", signature);
    support::write_file(target / ".rustc_info.json", "{}");
    support::write_file(target / "debug/.cargo-lock", "");
    support::write_file(target / "debug/deps/libx.rlib", std::string(bytes, 'x'));
    return target;
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(BuildOutput, RecognisesCargoFoldersOnly) {
    support::TempDir dir{"corvane-build"};
    struct Case {
        std::string name;
        std::string tag;
        bool rustc_info;
        std::string lock;  // relative to the folder, empty for none
        bool is_target;
    };
    // The first 43 characters are the whole signature line without its line feed: 11 for
    // "Signature: " and 32 digits. A tag cut to 42 is one short and must fail.
    const std::string sig{signature.substr(0, 43)};
    // A matching tag is not enough: the folder also needs .rustc_info.json or a .cargo-lock at
    // most two folders down.
    const Case cases[] = {
        {"exact42", sig.substr(0, 42), true, "", false},
        {"other-line", "Signature: 0000000000000000000000000000000x\n", true, "", false},
        {"no-facts", std::string{signature}, false, "", false},
        {"lock-two-down", std::string{signature}, false, "a/b/.cargo-lock", true},
        {"lock-three-down", std::string{signature}, false, "a/b/c/.cargo-lock", false},
        {"rustc-info", std::string{signature}, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir / c.name / "target";
        support::write_file(target / "CACHEDIR.TAG", c.tag);
        if (c.rustc_info) support::write_file(target / ".rustc_info.json", "{}");
        if (!c.lock.empty()) support::write_file(target / c.lock, "");
        EXPECT_EQ(is_cargo_target(target), c.is_target);
    }
    const auto real = make_target(dir / "real");
    std::filesystem::create_directories(dir / "linked");
    std::filesystem::create_directory_symlink(real, dir / "linked/target");
    // A symlink named target is refused even though it leads to a real build folder, so cleaning
    // does not reach outside the worktree through it.
    EXPECT_FALSE(is_cargo_target(dir / "linked/target"));
    EXPECT_TRUE(targets_in({dir / "linked"}).empty());
}

TEST(BuildOutput, FindsFoldersUpToThreeLevelsBelowAWorktree) {
    support::TempDir repo{"corvane-build"};
    const auto wt = repo / ".worktrees/w1";
    const auto own = repo / ".corvane/x/worktree";
    // a/b/target is the third level below the worktree and is found; a/b/c/target is the fourth
    // and is not. The folders under node_modules and .hidden are left out as well.
    make_target(wt / "a/b");
    make_target(wt / "a/b/c");
    make_target(wt / "node_modules/x");
    make_target(wt / ".hidden");
    make_target(own);
    std::filesystem::create_directories(repo / ".corvane/y");
    EXPECT_EQ(worktrees_of(repo.path()), (std::vector<std::filesystem::path>{wt, own}));
    EXPECT_EQ(stray_targets({repo.path()}), (std::vector<std::filesystem::path>{wt / "a/b/target", own / "target"}));
}

TEST(BuildOutput, CleansIdleFoldersByAgeAndNeverAHeldOne) {
    support::TempDir dir{"corvane-build"};
    const auto now = now_seconds();
    const auto recent = make_target(dir / "recent");
    const auto idle = make_target(dir / "idle", 5000);
    age_tree(recent, now - 3 * 3600);
    age_tree(idle, now - 10 * 3600);

    // The limits are in seconds: 172,800 is 48 hours, so neither folder is old enough; 21,600 is 6
    // hours, which the 10-hour folder passes and the 3-hour one does not.
    const auto daily = clean_targets({recent, idle}, now, 172'800, false, std::nullopt);
    EXPECT_EQ(daily, Tally{});
    const auto dry = clean_targets({recent, idle}, now, 21'600, true, std::nullopt);
    EXPECT_EQ(dry.removed, 1u);
    EXPECT_GE(dry.bytes, 5000u);
    EXPECT_TRUE(std::filesystem::exists(idle / "debug/deps/libx.rlib"));

    {
        // -o: only flock itself holds the lock, so reaping it releases it.
        support::Child build{
            {.argv = {"flock", "-o", (idle / "debug/.cargo-lock").string(), "-c", "echo ready; exec sleep 600"}}};
        // The command prints ready after flock has taken the lock, so the cleaning calls are sure
        // to meet a held one.
        ASSERT_EQ(build.read_line(std::chrono::seconds(10)), "ready");
        EXPECT_EQ(clean_targets({idle}, now, 21'600, false, std::nullopt), Tally{.kept = 1});
        EXPECT_TRUE(std::filesystem::exists(idle / "debug/deps/libx.rlib"));
        EXPECT_EQ(clean_shared_target(idle, std::nullopt, true, false), Tally{.kept = 1});
    }

    // The lock is free again once build has gone out of scope, so the limit under which idle was
    // kept now removes it.
    const auto low = clean_targets({recent, idle}, now, 21'600, false, std::nullopt);
    EXPECT_EQ(low.removed, 1u);
    EXPECT_GE(low.bytes, 5000u);
    EXPECT_FALSE(std::filesystem::exists(idle));
    EXPECT_TRUE(std::filesystem::exists(recent / "debug/deps/libx.rlib"));
}

TEST(BuildOutput, TheSharedFolderIsEmptiedPastItsLimitAndKeepsItsLocks) {
    constexpr std::uint64_t gb = 1'000'000'000;
    // The results fit two fifths of both figures added, with 30 GB as the top: 120 gives 48 and is
    // cut to 30, 40 gives 16, 60 gives 24. With the second figure unknown the limit is 30 GB.
    EXPECT_EQ(shared_limit(20 * gb, 100 * gb), 30 * gb);
    EXPECT_EQ(shared_limit(20 * gb, 20 * gb), 16 * gb);
    EXPECT_EQ(shared_limit(10 * gb, 50 * gb), 24 * gb);
    EXPECT_EQ(shared_limit(1, std::nullopt), 30 * gb);
    EXPECT_EQ(shared_target_dir("/home/p", true), std::filesystem::path{"/home/p/.cache/com.harbrook.redezidid/cargo-target"});
    EXPECT_FALSE(shared_target_dir("/home/p", false));

    support::TempDir dir{"corvane-build"};
    const auto shared = dir / "cargo-target";
    support::write_file(shared / "debug/.cargo-lock", "");
    support::write_file(shared / "debug/deps/big", std::string(4000, 'x'));
    support::write_file(shared / "release/out", std::string(1000, 'x'));
    EXPECT_EQ(clean_shared_target(shared, 100 * gb, false, false), Tally{});
    // The files add up to 5000 bytes. Under a limit of 100 GB nothing is done, over 4000 a dry run
    // counts them and deletes nothing, and the third argument set to true empties the folder
    // whatever the limit.
    EXPECT_EQ(clean_shared_target(shared, 4000, false, true), (Tally{.removed = 1, .bytes = 5000}));
    EXPECT_EQ(clean_shared_target(shared, 100 * gb, true, false), (Tally{.removed = 1, .bytes = 5000}));
    EXPECT_TRUE(std::filesystem::exists(shared / "debug/.cargo-lock"));
    EXPECT_FALSE(std::filesystem::exists(shared / "debug/deps"));
    EXPECT_FALSE(std::filesystem::exists(shared / "release"));
    EXPECT_EQ(clean_shared_target(dir / "missing", 0, true, false), Tally{});
}

}  // namespace
}  // namespace corvane::agents::housekeeping
