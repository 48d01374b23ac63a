/*
 * Checks how a user's configuration file is opened for replacement and then committed, using real
 * files in a temporary home. Target::prepare examines the path and takes a snapshot of the current
 * bytes, or of the file's absence; commit later backs up the old file, puts the new bytes in place
 * and asks a callback whether to keep them. The tests look at the error text and also at the
 * folder's full contents, so stray files show up.
 */
#include "mcp_connections/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/core.h"

namespace corvane::mcp_connections::platform {
namespace {

namespace fs = std::filesystem;

std::uint32_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    // Directory iteration has no set order, so sorting makes exact comparison possible. Hidden
    // names are included, which exposes leftover temporary files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// The callback's verdict on the new bytes: true keeps them, false makes commit roll back.
const Accept accept_all = [](std::string_view) { return true; };

class TargetTest : public ::testing::Test {
protected:
    // Closes the home to group and others, so that a refusal in a test comes from the path it sets
    // up and not from the home.
    TargetTest() { ::chmod(home_.path().c_str(), 0700); }
    support::TempDir home_{"corvane-mcp-home"};
};

TEST_F(TargetTest, ReplacesAFileKeepingItsBackupAndMakesAMissingFileWithoutOne) {
    const auto file = home_ / ".claude.json";
    // The file starts as 0644 so the later check for 0600 proves that the replacement tightens it.
    support::write_file(file, "{\"old\":1}");
    ::chmod(file.c_str(), 0644);
    auto target = Target::prepare(file, CreateFolders::no);
    ASSERT_TRUE(target) << target.error();
    ASSERT_TRUE(target->current());
    EXPECT_EQ(target->current()->bytes, "{\"old\":1}");

    auto backup = target->commit("{\"new\":2}", accept_all);
    ASSERT_TRUE(backup) << backup.error().message;
    // The result has two layers: the outer one says whether the commit worked, the inner one
    // whether there was an old file to back up.
    ASSERT_TRUE(*backup);
    EXPECT_TRUE(std::regex_match((*backup)->filename().string(), std::regex{R"(\.\.claude\.json\.corvane-backup-[0-9a-f]{32})"}))
        << **backup;
    EXPECT_EQ((*backup)->parent_path(), fs::canonical(home_.path()));
    EXPECT_EQ(support::read_file(**backup), "{\"old\":1}");
    EXPECT_EQ(mode_of(**backup), 0600u);
    EXPECT_EQ(support::read_file(file), "{\"new\":2}");
    EXPECT_EQ(mode_of(file), 0600u);
    // The backup sorts first because its second character is a dot, which comes before the "c" of
    // .claude.json. No other name may remain.
    EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{(*backup)->filename(), ".claude.json"}));

    // A file in folders that do not exist yet: looked at, nothing is made;
    // prepared for creation, the folders are made private.
    const auto codex = home_ / ".codex" / "config.toml";
    auto looked = Target::prepare(codex, CreateFolders::no);
    ASSERT_TRUE(looked) << looked.error();
    EXPECT_FALSE(looked->current());
    EXPECT_FALSE(fs::exists(home_ / ".codex"));
    auto made = Target::prepare(codex, CreateFolders::yes);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(home_ / ".codex"), 0700u);
    auto none = made->commit("a = 1\n", accept_all);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    EXPECT_EQ(names_in(home_ / ".codex"), std::vector<std::string>{"config.toml"});
}

// Prepares with CreateFolders::yes throughout, so a refusal also has to come before any folder is
// made.
TEST_F(TargetTest, RefusesWhatItMustNotWriteThrough) {
    const auto dotfiles = home_ / "dotfiles";
    fs::create_directories(dotfiles);
    support::write_file(dotfiles / "claude.json", "{}");
    fs::create_symlink(dotfiles / "claude.json", home_ / ".claude.json");
    support::write_file(home_ / "root-owned.json", "{}");
    // Giving a file to another user normally takes root privilege, and the test stops here without
    // it. The file then belongs to uid 65534, not to the user running the test.
    ASSERT_EQ(::chown((home_ / "root-owned.json").c_str(), 65534, 65534), 0);
    // The size limit is inclusive: exactly max_file_bytes is accepted and one byte more is
    // refused.
    support::write_file(home_ / "full.json", std::string(max_file_bytes, ' '));
    support::write_file(home_ / "over.json", std::string(max_file_bytes + 1, ' '));
    fs::create_directories(home_ / "open");
    ::chmod((home_ / "open").c_str(), 0777);
    fs::create_directories(home_ / "theirs");
    ASSERT_EQ(::chown((home_ / "theirs").c_str(), 65534, 65534), 0);
    // A folder with mode 0775 would normally earn the chmod advice, but a line feed in its name
    // leaves just the plain refusal.
    fs::create_directories(home_ / "line\nfeed");
    ::chmod((home_ / "line\nfeed").c_str(), 0775);
    fs::create_symlink(dotfiles, home_ / "linked");

    const std::string unsafe{unsafe_message};
    struct Case {
        fs::path path;
        std::string outcome;  // empty: prepared
    };
    // Besides links, foreign owners and open modes, the path's form counts: it must be absolute,
    // have no ".." part and end in a file name.
    const Case cases[] = {
        {home_ / ".claude.json", unsafe},
        {home_ / "root-owned.json", unsafe},
        {home_ / "full.json", ""},
        {home_ / "over.json", unsafe},
        {home_ / "open" / "config.toml", unsafe},
        {home_ / "theirs" / "config.toml", unsafe},
        {home_ / "theirs" / "missing" / "config.toml", unsafe},
        {home_ / "line\nfeed" / "config.toml", unsafe},
        {home_ / "linked" / "config.toml", unsafe},
        {home_ / "open" / ".." / "config.toml", unsafe},
        {"relative/config.toml", unsafe},
        {home_ / "folder" / "", unsafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto prepared = Target::prepare(c.path, CreateFolders::yes);
        if (c.outcome.empty()) {
            ASSERT_TRUE(prepared) << prepared.error();
            EXPECT_EQ(prepared->current()->bytes.size(), max_file_bytes);
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error(), c.outcome);
        }
    }
    EXPECT_FALSE(fs::exists(home_ / "theirs" / "missing"));
    // The refused symlink must leave the file it points to unchanged.
    EXPECT_EQ(support::read_file(dotfiles / "claude.json"), "{}");
}

// Advice is given when the folder is the user's own and group write is the problem, since chmod
// g-w then cures it.
TEST_F(TargetTest, AGroupWritableHomeOfThePersonsIsNamedForAShell) {
    const auto folder = home_ / "Ada's home";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0775);
    const auto prepared = Target::prepare(folder / ".claude.json", CreateFolders::no);
    ASSERT_FALSE(prepared);
    const auto quoted = "'" + fs::canonical(home_.path()).string() + "/Ada'\\''s home'";
    EXPECT_EQ(prepared.error(), "The folder " + quoted +
                                    " is writable by its group, so setup will not save there. Run chmod g-w " + quoted +
                                    " in a terminal, then reopen this page.");
    // Writable by everyone, or not the person's: no advice, only the refusal.
    EXPECT_EQ(insecure_dir_detail(S_IFDIR | 0777, ::geteuid(), folder), unsafe_message);
    EXPECT_EQ(insecure_dir_detail(S_IFDIR | 0775, ::geteuid() + 1, folder), unsafe_message);
    // The path would be printed in the advice, so it must be valid text: 0xff is not valid UTF-8,
    // and c2 85 on the next line encodes the control character U+0085.
    EXPECT_EQ(insecure_dir_detail(S_IFDIR | 0775, ::geteuid(), "/home/\xff"), unsafe_message);
    EXPECT_EQ(insecure_dir_detail(S_IFDIR | 0775, ::geteuid(), "/home/a\xc2\x85"), unsafe_message);
}

// Both versions are six bytes long, so a check on size alone would miss the edit. The commit must
// fail without leaving a backup or temporary file.
TEST_F(TargetTest, AChangeMadeAfterPreparingIsNotOverwritten) {
    const auto file = home_ / "config.toml";
    support::write_file(file, "a = 1\n");
    auto target = Target::prepare(file, CreateFolders::no);
    ASSERT_TRUE(target) << target.error();
    support::write_file(file, "a = 2\n");
    const auto committed = target->commit("b = 1\n", accept_all);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, changed_message);
    EXPECT_FALSE(committed.error().saved);
    EXPECT_EQ(support::read_file(file), "a = 2\n");
    EXPECT_EQ(names_in(home_.path()), std::vector<std::string>{"config.toml"});
}

// The callback sees the new bytes and refuses them, so commit must bring back the old content and
// report saved as false.
TEST_F(TargetTest, ARejectedResultIsRolledBack) {
    const auto file = home_ / "config.toml";
    support::write_file(file, "# mine\na = 1\n");
    const auto rejected = Target::prepare(file, CreateFolders::no)->commit("b = 1\n", [](std::string_view bytes) {
        EXPECT_EQ(bytes, "b = 1\n");
        return false;
    });
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message, not_saved_message);
    EXPECT_FALSE(rejected.error().saved);
    EXPECT_EQ(support::read_file(file), "# mine\na = 1\n");
    // The backup stays; the restore file became the file.
    const auto names = names_in(home_.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.front().starts_with(".config.toml.corvane-backup-")) << names.front();

    // Where there was no file, the rollback removes the new one.
    const auto fresh = home_ / "fresh.toml";
    // With no earlier content to restore, rolling back means deleting the file, so the path is
    // absent again.
    const auto removed = Target::prepare(fresh, CreateFolders::no)->commit("b = 1\n", [](std::string_view) { return false; });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, not_saved_message);
    EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace corvane::mcp_connections::platform
