/*
 * Runs record_accepted_start against real files in a temporary directory and compares what it
 * leaves in memory with what it leaves on disk. An accepted start stamps the account in the
 * registry it is given, notes the working folder if asked to, and writes the session's row to the
 * index. The three parts are saved to separate files, so a failure in one must not stop the
 * others. The registry's changed flag links one call to the next: it stays set when the profiles
 * save fails and is cleared by a save that works.
 */
#include "agents/commands/launch/owned/accepted_start.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/init/states.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "json/reader.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::commands {
namespace {

class AcceptedStartTest : public ::testing::Test {
protected:
    // The members already exist when this body runs, so the path is valid. The account starts with
    // a last_used of 1, which a stamp from the clock is sure to exceed.
    AcceptedStartTest() {
        registry_.by_engine["claude"] = {profiles::Profile{.id = "w1", .label = "Work", .last_used = 1}};
        std::filesystem::create_directories(dir_ / "agents");
    }

    // A running row on the same engine the registry is filled for, so "w1" is found there. An
    // empty profile stands for the default account.
    journal::IndexEntry entry(std::string sid, std::optional<std::string> profile) {
        journal::IndexEntry e;
        e.sid = std::move(sid);
        e.engine = "claude";
        e.profile = std::move(profile);
        e.cwd = "/work/repo";
        e.anchor = journal::Json{{"kind", "discuss"}};
        e.state = session::State::running;
        e.started = 10;
        return e;
    }
    std::filesystem::path file(std::string_view name) const { return dir_ / "agents" / name; }

    // Members are built in this order and destroyed in reverse. The directory comes first because
    // the states below take its path, and state_ precedes sessions_, which uses its clock.
    support::TempDir dir_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    AgentsState state_{{.data_dir = dir_.path()}};
    SessionsState sessions_{dir_.path(), state_.clock(), journal::Index{}};
    repos::ReposState folders_{{}, dir_.path(), {}};
    profiles::ProfilesState accounts_{{}, dir_.path()};
    // The calls stamp this registry, handed over by the tests, so last_used and changed are read
    // from here and not from accounts_.
    profiles::Profiles registry_;
};

TEST_F(AcceptedStartTest, RecordsFolderAccountAndIndexRow) {
    record_accepted_start(sessions_, folders_, accounts_, registry_, entry("s1", "w1"), TouchFolder::yes);

    EXPECT_GT(registry_.get("claude", "w1")->last_used, 1u);
    // The stamp sets the flag and the save that follows clears it, so false here means that the
    // new time is on disk.
    EXPECT_FALSE(registry_.changed);
    EXPECT_EQ(profiles::Profiles::load(file("profiles.json")).get("claude", "w1")->last_used,
              registry_.get("claude", "w1")->last_used);
    const auto repos = repos::Repos::load(file("repos.json"));
    ASSERT_EQ(repos.recent.size(), 1u);
    EXPECT_EQ(repos.recent[0].path, "/work/repo");
    EXPECT_GT(repos.recent[0].last_used, 0u);
    // The folder list in memory must equal the one just loaded from the file.
    EXPECT_EQ(folders_.repos.copy().recent, repos.recent);

    // The same sid again with another state: the row is replaced, so the index keeps one row and
    // shows the later state.
    auto second = entry("s1", "w1");
    second.state = session::State::exited;
    record_accepted_start(sessions_, folders_, accounts_, registry_, second, TouchFolder::yes);
    ASSERT_EQ(sessions_.index.copy().sessions.size(), 1u);
    EXPECT_EQ(sessions_.index.copy().sessions[0].state, session::State::exited);
    EXPECT_NE(support::read_file(file("index.json")).find("\"exited\""), std::string::npos);
}

// Leaves out both optional parts to show that an unchanged registry and an untouched folder cause
// no write. The index row is still saved.
TEST_F(AcceptedStartTest, WithoutFolderOrChangeWritesNeitherFile) {
    // No account id: the shared default, which has no record to stamp.
    record_accepted_start(sessions_, folders_, accounts_, registry_, entry("s1", std::nullopt),
                          TouchFolder::no);
    EXPECT_FALSE(std::filesystem::exists(file("repos.json")));
    EXPECT_FALSE(std::filesystem::exists(file("profiles.json")));
    EXPECT_TRUE(folders_.repos.copy().recent.empty());
    EXPECT_EQ(registry_.get("claude", "w1")->last_used, 1u);
    EXPECT_TRUE(std::filesystem::exists(file("index.json")));
}

TEST_F(AcceptedStartTest, AFolderPathThatIsNotUtf8IsNotRecorded) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    record_accepted_start(sessions_, folders_, accounts_, registry_, entry("s1", "w1"), TouchFolder::yes);
    // Taken after a good save, so the comparison further down shows that the refused folder left
    // the file byte for byte as it was.
    const auto bytes = support::read_file(file("repos.json"));

    auto odd = entry("s2", "w1");
    // The byte E9 opens a three-byte sequence in UTF-8, but the string ends right after it, so the
    // path is not valid text.
    odd.cwd = "/work/caf\xE9";
    record_accepted_start(sessions_, folders_, accounts_, registry_, odd, TouchFolder::yes);
    // The log was cleared before the first start, so this also shows that the good save logged
    // nothing.
    EXPECT_EQ(logs.take_messages(), std::vector<std::string>{"agents: repos save failed: the folder's path is not UTF-8 "
                                                             "text, so it is not recorded"});
    EXPECT_EQ(support::read_file(file("repos.json")), bytes);
    // The refused folder must be missing from memory too. If it stayed in the list, later saves
    // would meet the same bad path again.
    ASSERT_EQ(folders_.repos.copy().recent.size(), 1u);

    // Later starts still reach the file.
    auto later = entry("s3", "w1");
    later.cwd = "/work/other";
    record_accepted_start(sessions_, folders_, accounts_, registry_, later, TouchFolder::yes);
    // The two are /work/repo from the first start and /work/other from this one.
    EXPECT_EQ(repos::Repos::load(file("repos.json")).recent.size(), 2u);
}

TEST_F(AcceptedStartTest, FailedProfilesSaveKeepsTheChangeForTheNextCall) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    // A folder in the file's place makes the rename fail, even as root.
    std::filesystem::create_directories(file("profiles.json") / "blocker");
    record_accepted_start(sessions_, folders_, accounts_, registry_, entry("s1", "w1"), TouchFolder::no);
    // The stamp is in memory but not on disk, and the flag left set is what remembers that.
    EXPECT_TRUE(registry_.changed);
    bool warned = false;
    // Looks for the warning among all the lines, so other log output does not disturb the check.
    for (const auto& line : logs.take())
        warned |= line.level == log::Level::warn && line.message.starts_with("agents: profiles save failed: ");
    EXPECT_TRUE(warned);
    // The index row is written even though the profiles save failed.
    EXPECT_TRUE(sessions_.index.copy().get("s1"));

    std::filesystem::remove_all(file("profiles.json"));
    // With the blocking folder gone, this call saves the profiles, clears the flag and leaves a
    // regular file in its place.
    record_accepted_start(sessions_, folders_, accounts_, registry_, entry("s2", "w1"), TouchFolder::no);
    EXPECT_FALSE(registry_.changed);
    EXPECT_TRUE(std::filesystem::is_regular_file(file("profiles.json")));
}

}  // namespace
}  // namespace corvane::agents::commands
