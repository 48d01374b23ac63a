// The reply outbox on a real data folder: the file's bytes, its back-off,
// expiry, in-flight marks, loading and the recovery of a bad or later file.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/outbox/outbox.h"
#include "durable/durable.h"
#include "support/core.h"

namespace corvane::agents::outbox {
namespace {

using Json = nlohmann::ordered_json;

Item failed_item(std::uint64_t request) {
    return Json{{"kind", "failed"}, {"source", nullptr}, {"request", request}, {"reason", "app_update"}};
}
Item steering_item() {
    return Json{{"kind", "steering"},
                {"sid", "s-1"},
                {"source", {{"ownership_epoch", 3}, {"origin", "https://c.test"}, {"owner", 7}}},
                {"fact",
                 {{"request", 5}, {"steer", 6}, {"claim", "c"}, {"outcome", "injected"}, {"reason", "ok"}}}};
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path} << bytes;
}

class FailingRename final : public durable::FileOps {
public:
    int rename(const std::filesystem::path&, const std::filesystem::path&) override {
        errno = ENOSPC;
        return -1;
    }
};

class OutboxFile : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "agents" / "pending_replies.json"; }
    support::TempDir dir_;
};

TEST_F(OutboxFile, SavesPrettyPrivateBytes) {
    auto box = Outbox::load(path());
    EXPECT_EQ(box.push_in_flight(failed_item(4), 100), 1u);
    EXPECT_EQ(file_text(path()), R"({
  "version": 1,
  "next_id": 2,
  "entries": [
    {
      "id": 1,
      "item": {
        "kind": "failed",
        "source": null,
        "request": 4,
        "reason": "app_update"
      },
      "attempts": 0,
      "queued_at": 100,
      "next_at": 100
    }
  ]
})");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A stored file read and saved again is the same file, byte for byte.
TEST_F(OutboxFile, SavesWhatItLoadedUnchanged) {
    const std::string stored = R"({
  "version": 1,
  "next_id": 8,
  "entries": [
    {
      "id": 3,
      "item": {
        "kind": "reply",
        "sid": "s-1",
        "source": {
          "ownership_epoch": 2,
          "origin": "https://c.test",
          "owner": 7
        },
        "request": 5,
        "turn": 1,
        "text": "été",
        "stop_reason": "end_turn",
        "later": [
          1.5,
          null
        ]
      },
      "attempts": 4294967295,
      "queued_at": 18446744073709551615,
      "next_at": 0
    },
    {
      "id": 7,
      "item": {
        "kind": "failed",
        "source": null,
        "request": 4,
        "reason": "app_update",
        "retry_at": -3
      },
      "attempts": 0,
      "queued_at": 10,
      "next_at": 15
    }
  ]
})";
    write_file(path(), stored);
    const auto box = Outbox::load(path());
    ASSERT_TRUE(box.loaded_cleanly);
    ASSERT_TRUE(box.save());
    EXPECT_EQ(file_text(path()), stored);
}

TEST_F(OutboxFile, RetriesBackOffAndAreDueAgain) {
    auto box = Outbox::load(path());
    const auto id = box.push_in_flight(failed_item(4), 1000);
    EXPECT_TRUE(box.take_due(1000).empty());  // in flight
    std::vector<std::uint64_t> waits;
    for (int attempt = 0; attempt < 8; ++attempt) {
        box.settle(id, AttemptOutcome::retry(), 1000);
        waits.push_back(box.entries.at(0).next_at - 1000);
        EXPECT_TRUE(box.take_due(box.entries.at(0).next_at - 1).empty());
        ASSERT_EQ(box.take_due(box.entries.at(0).next_at).size(), 1u);
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
    EXPECT_EQ(Outbox::load(path()).entries.at(0).attempts, 8u);

    // An unknown id changes and writes nothing; a final outcome removes.
    std::filesystem::remove(path());
    box.settle(id + 1, AttemptOutcome::posted(), 2000);
    EXPECT_FALSE(std::filesystem::exists(path()));
    box.settle(id, AttemptOutcome::dropped("gone"), 2000);
    EXPECT_TRUE(box.entries.empty());
    EXPECT_TRUE(Outbox::load(path()).entries.empty());
}

// Back-offs are wall time: a clock set back while an entry waits leaves it
// due at once, not after however far the clock went back. Both the post
// and the record of an answered entry.
TEST_F(OutboxFile, AClockSetBackLeavesAWaitingEntryDue) {
    constexpr std::uint64_t day = 86'400;
    auto box = Outbox::load(path());
    const auto posted = box.push_in_flight(failed_item(4), 10 * day);
    const auto answered = box.push_in_flight(failed_item(5), 10 * day);
    const auto wait_again = [&] {
        box.settle(posted, AttemptOutcome::retry(), 10 * day);
        box.hold_answered(answered, 10 * day);
    };
    wait_again();
    for (const std::uint64_t back : {std::uint64_t{301}, std::uint64_t{3'600}, day + 60}) {
        SCOPED_TRACE(back);
        const auto due = box.take_due(10 * day - back);
        ASSERT_EQ(due.size(), 2u);
        EXPECT_EQ(due[0].id, posted);
        EXPECT_EQ(due[1].id, answered);
        wait_again();
        const auto records = box.take_records(10 * day - back);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, answered);
        wait_again();
    }
    // A clock that did not go back still waits out the back-off.
    EXPECT_TRUE(box.take_due(10 * day).empty());
    EXPECT_TRUE(box.take_records(10 * day).empty());
}

// An entry this run has tried for more than a day expires; a steering
// receipt stays whatever its age.
TEST_F(OutboxFile, ExpiresAfterADayOfTriesButKeepsSteeringReceipts) {
    auto box = Outbox::load(path());
    box.push_in_flight(failed_item(1), 0);
    box.push_in_flight(steering_item(), 0);
    box.push_in_flight(failed_item(2), 1);
    const auto try_all = [&](std::uint64_t at) {
        for (const auto& entry : box.entries) box.settle(entry.id, AttemptOutcome::retry(), at - max_backoff_secs);
        static_cast<void>(box.take_due(at));
    };
    try_all(86'400);
    std::filesystem::remove(path());
    EXPECT_TRUE(box.expire(86'400).empty());  // tried for 86,400 s: kept
    EXPECT_FALSE(std::filesystem::exists(path()));  // nothing removed, nothing written
    try_all(86'401);
    const auto gone = box.expire(86'401);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].item.at("request"), 1);
    try_all(1'000'000);
    EXPECT_EQ(box.expire(1'000'000).size(), 1u);
    ASSERT_EQ(box.entries.size(), 1u);
    EXPECT_EQ(box.entries[0].item.at("kind"), "steering");
}

// A day counts from the later of the entry's start and this run's first try
// of it, to its latest try: an entry is not given up before it was tried
// again after a stop or a jump of the clock, and an answered entry's record
// gets a day from the answer, which is saved with the entry.
TEST_F(OutboxFile, AnEntryExpiresOnlyAfterADayOfTriesInThisRunAndAnAnswerADayAfterIt) {
    const std::uint64_t hour = 3'600;
    const std::uint64_t day = 24 * hour;
    {
        auto box = Outbox::load(path());
        box.push_in_flight(failed_item(1), 0);
        box.push_in_flight(failed_item(2), 0);
        box.settle(box.entries[0].id, AttemptOutcome::retry(), 0);
        box.hold_answered(box.entries[1].id, 20 * hour);  // posted, its record failed
        EXPECT_EQ(box.entries[1].answered_at, 20 * hour);
        ASSERT_EQ(box.take_due(day + 1).size(), 2u);
        const auto gone = box.expire(day + 1);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].item.at("request"), 1);
        EXPECT_EQ(box.entries.size(), 1u);  // its record has a day from the answer
    }

    auto again = Outbox::load(path());
    ASSERT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.entries[0].answered_at, 20 * hour);
    EXPECT_TRUE(again.expire(10 * day).empty());  // not tried in this run
    ASSERT_EQ(again.take_records(10 * day).size(), 1u);
    again.hold_answered(again.entries[0].id, 10 * day);
    EXPECT_TRUE(again.expire(10 * day + 1).empty());  // its one try failed: tried again first
    ASSERT_EQ(again.take_records(11 * day).size(), 1u);
    again.hold_answered(again.entries[0].id, 11 * day);
    EXPECT_TRUE(again.expire(11 * day).empty());
    ASSERT_EQ(again.take_records(11 * day + hour).size(), 1u);
    again.hold_answered(again.entries[0].id, 11 * day + hour);
    EXPECT_EQ(again.expire(11 * day + hour).size(), 1u);
}

TEST_F(OutboxFile, LoadsWhatEarlierRunsWrote) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t entries;
        std::uint64_t next_id;
    };
    const std::string landed_failed =
        R"({"kind":"failed","sid":"s","source":null,"request":4,"reason":"app_update","attempt":null})";
    const Case cases[] = {
        {"empty object", "{}", 0, 1},
        {"ids above next_id",
         R"({"version":1,"next_id":3,"entries":[{"id":4,"item":)" + landed_failed + R"(},{"id":9,"item":)" +
             landed_failed + "}]}",
         2, 10},
        {"defaults of an entry", R"({"entries":[{"id":1,"item":)" + landed_failed + "}]}", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(), c.bytes);
        const auto box = Outbox::load(path());
        EXPECT_TRUE(box.loaded_cleanly);
        EXPECT_EQ(box.entries.size(), c.entries);
        EXPECT_EQ(box.next_id, c.next_id);
        for (const auto& entry : box.entries) EXPECT_FALSE(entry.in_flight);
    }
    // The good read refreshed the backup with the same bytes.
    EXPECT_EQ(file_text(durable::with_suffix(path(), ".bak")), cases[2].bytes);
}

TEST_F(OutboxFile, OneBadEntrySendsTheWholeFileToItsBackup) {
    auto box = Outbox::load(path());
    box.push_in_flight(failed_item(1), 5);
    static_cast<void>(Outbox::load(path()));  // refreshes the backup
    const auto good = file_text(path());
    const std::string bad_items[] = {
        R"({"kind":"mystery","source":null})",
        R"({"kind":"failed","source":null,"request":"1","reason":"x"})",
        R"({"kind":"reply","sid":"s","source":null,"request":1,"text":"t"})",
        R"({"kind":"context","sid":"s","source":null,"fact":{"request":1}})",
        R"({"kind":"failed","source":{"origin":"o","owner":-1},"request":1,"reason":"x"})",
    };
    for (const auto& item : bad_items) {
        SCOPED_TRACE(item);
        write_file(path(), R"({"version":1,"next_id":2,"entries":[{"id":1,"item":)" + item + "}]}");
        const auto loaded = Outbox::load(path());
        EXPECT_FALSE(loaded.loaded_cleanly);
        ASSERT_EQ(loaded.entries.size(), 1u);
        EXPECT_EQ(loaded.entries[0].item.at("request"), 1);
        EXPECT_EQ(file_text(path()), good);
    }
}

TEST_F(OutboxFile, ALaterVersionIsSetAsideNotOverwritten) {
    auto box = Outbox::load(path());
    box.push_in_flight(failed_item(1), 5);
    static_cast<void>(Outbox::load(path()));  // a backup of version 1
    const std::string later = R"({"version":2,"next_id":9,"entries":[{"new":"shape"}]})";
    write_file(path(), later);

    auto loaded = Outbox::load(path());
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_EQ(loaded.next_id, 1u);
    EXPECT_EQ(file_text(durable::with_suffix(path(), ".v2")), later);
    loaded.push_in_flight(failed_item(2), 6);
    EXPECT_EQ(file_text(durable::with_suffix(path(), ".v2")), later);
    EXPECT_EQ(Outbox::load(path()).entries.at(0).item.at("request"), 2);
}

TEST_F(OutboxFile, AFailedSaveKeepsTheEntryDue) {
    FailingRename full_disk;
    auto box = Outbox::load(path(), full_disk);
    const auto pushed = box.push_checked(failed_item(1), 10);
    ASSERT_FALSE(pushed);
    EXPECT_THAT(pushed.error(), ::testing::StartsWith("write agents/pending_replies.json: "));
    const auto due = box.take_due(10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, 1u);

    // A good save writes everything, the earlier change included.
    box.file_ops = &durable::system_ops();
    const auto next = box.push_checked(failed_item(2), 11);
    ASSERT_TRUE(next);
    EXPECT_TRUE(box.entries.back().in_flight);
    EXPECT_EQ(Outbox::load(path()).entries.size(), 2u);
}

}  // namespace
}  // namespace corvane::agents::outbox
