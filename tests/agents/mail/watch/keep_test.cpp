// A worker keeping what a poll read in the account's watch record: on the
// file as it stands, never saving once the account is stopped, and
// changing nothing, its own copy included, when the file cannot be read or
// saved; an unparsable file is set aside and the update goes onto the
// record last saved here.

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/record.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/workers.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// Runs Watching::keep against a real record file in a temporary folder and compares the file, the
// copy in memory and the logged warnings. Other code changes the file between keeps through
// settle_batch, which does not touch the copy, so the tests can tell which of the two an update
// was built on. File failures come from replaceable file operations set on the Watching, and a
// stop comes through a flag shared with the worker table.
constexpr std::string_view local = "00000000000000000000000000000abc";
constexpr std::int64_t now = 1'000'000;

// Fails every rename, so that no save lands and no file is set aside.
class RefusingRename : public durable::FileOps {
public:
    // Sets errno and returns -1 as the system call does. The other operations stay those of the
    // base class, so a save gets as far as its last step before it fails.
    int rename(const std::filesystem::path&, const std::filesystem::path&) override {
        errno = EIO;
        return -1;
    }
};

// Fails every read of a file that is there.
class UnreadableFiles : public durable::FileOps {
public:
    // Both ways of reading are refused, so the failure does not depend on which one the record's
    // reader uses.
    ssize_t read(int, void*, std::size_t) override {
        errno = EIO;
        return -1;
    }
    ssize_t pread(int, void*, std::size_t, off_t) override {
        errno = EIO;
        return -1;
    }
    // Returns at once, so a wait asked for through these operations costs the test no time.
    void pause(std::chrono::milliseconds) override {}
};

class Keep : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is held by reference rather than built with the fixture, so lines from an
        // earlier test could otherwise show up in warnings().
        logs_.clear();
        watching_ = Watching::load(dir_.path(), local);
        // The tests read and break the file through path_, which means nothing unless keep writes
        // to that same place.
        ASSERT_EQ(watching_.path, path_);
    }
    // Empties the capture as it goes, so a second call sees just the lines logged since the first,
    // and lines of other levels are gone too.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == log::Level::warn) out.push_back(std::move(line.message));
        return out;
    }
    // Compares the start of the line, since the cause that follows the colon differs from one
    // failure to the next.
    bool said_unsaved() {
        return std::ranges::any_of(warnings(), [](const std::string& line) {
            return line.starts_with("google watch: the watch record could not be saved: ");
        });
    }
    static std::vector<Json> rows(std::initializer_list<std::string_view> ids) {
        std::vector<Json> out;
        for (const auto id : ids) out.push_back(Json{{"id", id}});
        return out;
    }
    static std::vector<std::string> held(const Record& record) {
        std::vector<std::string> out;
        for (const auto& entry : record.pending) out.push_back(*id_of(entry.row));
        return out;
    }
    // Reads the file afresh, so a check on it cannot be satisfied by the copy in memory.
    [[nodiscard]] Record stored() const { return Record::read(path_).value(); }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir dir_;
    // Built from dir_, which therefore has to be declared before it.
    std::filesystem::path path_ = dir_.path() / "google" / "watch" / (std::string{local} + ".json");
    Watching watching_;
};

TEST_F(Keep, HoldsRemembersAndDropsTheOldest) {
    watching_.keep(local, std::nullopt, {}, {}, now);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing to keep touches no file";

    std::vector<Json> many;
    for (int i = 0; i < 199; ++i) many.push_back(Json{{"id", "m" + std::to_string(i)}});
    watching_.keep(local, now, {"m0"}, many, now);
    EXPECT_TRUE(warnings().empty());
    // The 199 held messages and three new ones make 202, two over the limit of 200. The front of
    // the list goes first, so m0 and m1 are dropped and m2 leads. The seen ids are a list of their
    // own: m0 stays there although its message is gone.
    watching_.keep(local, now + 60, {"x"}, rows({"n1", "n2", "n3"}), now + 60);
    const auto record = stored();
    EXPECT_EQ(record, watching_.record);
    EXPECT_EQ(record.cursor, now + 60);
    EXPECT_EQ(record.seen, (std::deque<std::string>{"m0", "x"}));
    EXPECT_EQ(record.pending.size(), 200u);
    EXPECT_EQ(*id_of(record.pending.front().row), "m2");
    EXPECT_EQ(warnings(), std::vector<std::string>{"google watch: account 00000000000000000000000000000abc held more "
                                                   "than 200 unsorted messages; the oldest 2 were dropped"});
}

TEST_F(Keep, ThePlatformTakingOverReleasesHeldMailOnce) {
    watching_.keep(local, now, {}, rows({"m1", "m2"}), now);
    static_cast<void>(logs_.take());
    // The failed sort counts one try for m1 and m2 and would make them wait for the next one.
    settle_batch(path_, local, {"m1", "m2"}, Failed{"timeout"}, now);
    watching_.sort_now = true;
    // Another worker's copy is behind the file: the update goes onto the file.
    watching_.keep(local, std::nullopt, {}, rows({"m3"}), now + 10);
    const auto record = stored();
    EXPECT_EQ(held(record), (std::vector<std::string>{"m1", "m2", "m3"}));
    for (const auto& entry : record.pending) EXPECT_LE(entry.next_at, now + 10);
    // Releasing the mail brings its next time forward but keeps the count of tries.
    EXPECT_EQ(record.pending[0].tries, 1u);
    EXPECT_FALSE(watching_.sort_now);
    const auto lines = logs_.take_messages();
    EXPECT_NE(std::ranges::find(lines, "google watch: Corvane sorts account 00000000000000000000000000000abc's mail "
                                       "now; 2 held message(s) go to it without waiting"),
              lines.end());
}

TEST_F(Keep, AFailedSaveChangesNothingAndTheNextKeepHoldsTheMail) {
    watching_.keep(local, now, {"m0"}, rows({"m0"}), now);
    const auto before = support::read_file(path_);
    const auto copy = watching_.record;
    RefusingRename refusing;
    watching_.ops = &refusing;
    watching_.sort_now = true;
    watching_.keep(local, now + 60, {"m1"}, rows({"m1"}), now + 60);
    EXPECT_EQ(support::read_file(path_), before);
    EXPECT_EQ(watching_.record, copy) << "the cursor stays, so the next poll reads that mail again";
    // The request to release held mail survives the failed save, so a later keep can still carry
    // it out.
    EXPECT_TRUE(watching_.sort_now);
    EXPECT_TRUE(said_unsaved());

    UnreadableFiles unreadable;
    watching_.ops = &unreadable;
    // A file that is there but cannot be read must not pass for a missing or broken one, or the
    // update would replace it and lose m0.
    watching_.keep(local, now + 60, {"m1"}, rows({"m1"}), now + 60);
    EXPECT_EQ(support::read_file(path_), before);
    EXPECT_EQ(watching_.record, copy);
    EXPECT_TRUE(said_unsaved());

    watching_.ops = nullptr;
    // The same arguments as in the failed keeps now land on top of m0, which shows that the
    // failures left nothing half done.
    watching_.keep(local, now + 60, {"m1"}, rows({"m1"}), now + 60);
    EXPECT_EQ(held(stored()), (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(stored().cursor, now + 60);
}

TEST_F(Keep, AnUnparsableRecordIsSetAsideAndSettledMailStaysSettled) {
    watching_.keep(local, now, {"m1", "m2"}, rows({"m1", "m2"}), now);
    settle_batch(path_, local, {"m1"}, Accepted{{"m1"}}, now);
    support::write_file(path_, "{\"cursor\":");
    // The copy in watching_ still lists m1, as settle_batch was given the path and not the copy.
    // Building on that copy would bring the sorted m1 back.
    watching_.keep(local, now + 60, {"m3"}, rows({"m3"}), now + 60);
    EXPECT_EQ(support::read_file(dir_ / "google" / "watch" / (std::string{local} + ".json.unreadable")),
              "{\"cursor\":");
    const auto record = stored();
    EXPECT_EQ(held(record), (std::vector<std::string>{"m2", "m3"})) << "m1 was sorted before the file broke";
    EXPECT_EQ(record.cursor, now + 60);
    EXPECT_EQ(warnings(), std::vector<std::string>{"google watch: the watch record of account "
                                                   "00000000000000000000000000000abc was unreadable; it was set aside "
                                                   "as 00000000000000000000000000000abc.json.unreadable"});

    // A missing file is the empty record: the copy's held mail is not
    // brought back.
    std::filesystem::remove(path_);
    watching_.keep(local, now + 120, {}, rows({"m4"}), now + 120);
    EXPECT_EQ(held(stored()), std::vector<std::string>{"m4"});
}

TEST_F(Keep, NothingIsSavedOnceTheAccountIsStopped) {
    {
        std::lock_guard lock{WORKERS().mutex};
        if (!WORKERS().map) WORKERS().map.emplace();
        WORKERS().map->insert_or_assign(std::string{local},
                                        Worker{.api_base = "https://p", .stop = std::make_shared<std::atomic<bool>>(false)});
        // The worker and the Watching hold the same flag, so stop(local), which is given just the
        // account id, reaches this keep.
        watching_.stop = WORKERS().map->at(std::string{local}).stop;
    }
    stop(local);
    watching_.keep(local, now, {"m1"}, rows({"m1"}), now);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(watching_.record.pending.empty());
}

}  // namespace
}  // namespace corvane::agents::watch
