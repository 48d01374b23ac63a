// The watch record: its bytes, its reader's refusals, and the limits of
// holding, remembering, expiring, settling and picking due mail.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/record.h"
#include "support/core.h"

namespace corvane::agents::watch {
namespace {

Json row(std::string_view id) { return Json{{"id", id}, {"subject", "s"}}; }

// A record of mail m0, m1 and so on, oldest first, each due from the moment it was held.
Record holding(std::size_t count, std::int64_t held) {
    Record record;
    for (std::size_t i = 0; i < count; ++i)
        record.pending.push_back(Pending{.row = row("m" + std::to_string(i)), .held = held, .next_at = held});
    return record;
}

// The ids in the record's order. A row without a usable id shows as "?", so positions still match
// those of the pending list.
std::vector<std::string> held_ids(const Record& record) {
    std::vector<std::string> out;
    for (const auto& entry : record.pending) out.push_back(id_of(entry.row) ? *id_of(entry.row) : "?");
    return out;
}

// The bytes are compared exactly, so member order and the lack of spaces are part of the format.
// An empty record still writes all three members, with null for a cursor not yet set.
TEST(WatchRecord, WritesCompactBytesAndReadsThemBack) {
    Record record{.cursor = 1772366400, .seen = {"a", "b"}};
    record.pending.push_back(Pending{.row = row("a"), .held = 10, .tries = 2, .next_at = 310});
    const auto bytes = record.bytes();
    EXPECT_EQ(bytes,
              R"({"cursor":1772366400,"seen":["a","b"],"pending":[{"row":{"id":"a","subject":"s"},"held":10,"tries":2,"next_at":310}]})");
    EXPECT_EQ(Record::parse(bytes).value(), record);
    EXPECT_EQ(Record{}.bytes(), R"({"cursor":null,"seen":[],"pending":[]})");

    support::TempDir dir;
    const auto path = dir.path() / "google" / "watch" / "0123456789abcdef0123456789abcdef.json";
    // The folders google and watch do not exist in the new directory, so the save has to make
    // them.
    ASSERT_TRUE(record.save(path).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be reading and writing for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(support::read_file(path), bytes);
    EXPECT_EQ(Record::read(path).value(), record);
    // A file that is not there has its own kind, apart from one that cannot be parsed, so a caller
    // can tell a first run from a damaged record.
    EXPECT_EQ(Record::read(dir.path() / "none.json").error().kind, RecordReadError::Kind::missing);
}

// Unknown members are passed over, but a known member that is doubled or of the wrong type refuses
// the whole record. 4294967296 is 2^32, one more than a 32-bit count of tries can hold. Text after
// the closing brace is refused too.
TEST(WatchRecord, ReaderFillsDefaultsAndRefusesBadShapes) {
    struct Case {
        std::string_view bytes;
        bool readable;
    };
    const Case cases[] = {
        {R"({"cursor":null})", true},
        {R"({})", true},
        {R"({"pending":[{"held":5,"row":7}],"later":{"x":1}})", true},  // any order, unknown keys, any row
        {R"({"pending":[{"row":{"id":"a"}}]})", false},                 // no held
        {R"({"pending":[{"held":5}]})", false},                         // no row
        {R"({"cursor":1,"cursor":2})", false},
        {R"({"cursor":"1"})", false},
        {R"({"cursor":1.5})", false},
        {R"({"seen":[1]})", false},
        {R"({"pending":[{"row":{},"held":1,"tries":-1}]})", false},
        {R"({"pending":[{"row":{},"held":1,"tries":4294967296}]})", false},
        {R"({"pending":{}})", false},
        {R"([])", false},
        {R"({"cursor":1})x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto read = Record::parse(c.bytes);
        EXPECT_EQ(read.has_value(), c.readable);
        if (!read) {
            EXPECT_EQ(read.error().kind, RecordReadError::Kind::unparsable);
        }
    }
    // Only `held` and `row` are required of a pending entry; tries and next_at start at 0, which
    // makes the mail due at once.
    const auto defaults = Record::parse(R"({"pending":[{"held":5,"row":{"id":"a"}}]})").value();
    EXPECT_EQ(defaults.pending.at(0), (Pending{.row = Json{{"id", "a"}}, .held = 5, .tries = 0, .next_at = 0}));
    EXPECT_FALSE(defaults.cursor);
}

// Of the six rows, the second n1, the row with a number for its id and m3, which is already held,
// add nothing. So 199 + 3 = 202 entries, and the two oldest go to get back to 200. The value
// returned is the number dropped, not the number added, as the last check shows with 0.
TEST(WatchRecord, HoldKeepsTheNewestTwoHundredOnceEach) {
    auto record = holding(199, 1);
    const std::vector<Json> rows = {row("n1"), row("n1"), Json{{"id", 7}}, row("m3"), row("n2"), row("n3")};
    EXPECT_EQ(record.hold(rows, 50), 2u);
    ASSERT_EQ(record.pending.size(), most_held);
    const auto ids = held_ids(record);
    EXPECT_EQ(ids.front(), "m2");  // m0 and m1 went
    EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()), (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(record.pending.back(), (Pending{.row = row("n3"), .held = 50, .tries = 0, .next_at = 50}));
    EXPECT_EQ(holding(1, 1).hold({row("x")}, 2), 0u);
}

// "s5" is already known and "new" is given twice, so 2,000 ids grow by one and s0 alone is
// dropped. The same call moves the cursor.
TEST(WatchRecord, RememberKeepsTheNewestIdsOnce) {
    Record record;
    for (int i = 0; i < 2'000; ++i) record.seen.push_back("s" + std::to_string(i));
    record.remember({"s5", "new", "new"}, 99);
    EXPECT_EQ(record.seen.size(), most_seen);
    EXPECT_EQ(record.seen.front(), "s1");
    EXPECT_EQ(record.seen.back(), "new");
    EXPECT_EQ(record.cursor, 99);
}

// Three days are 259,200 seconds, and mail of exactly that age stays. The row held at INT64_MIN
// guards the arithmetic: now minus that value does not fit 64 bits, and signed overflow is
// undefined in C++. It must simply count as too old.
TEST(WatchRecord, ExpireDropsMailHeldLongerThanThreeDays) {
    const std::int64_t now = 1'000'000;
    Record record;
    for (const auto age : {259'201, 259'200, 0})
        record.pending.push_back(Pending{.row = row(std::to_string(age)), .held = now - age});
    record.pending.push_back(Pending{.row = row("far"), .held = INT64_MIN});
    EXPECT_EQ(record.expire(now), 2u);
    EXPECT_EQ(held_ids(record), (std::vector<std::string>{"259200", "0"}));
}

// Here `taken` is the batch that went to the sort and `done` the part of it that was decided. The
// rest get one more try and a wait by their earlier tries: 120, 300, 900, then 1,800 seconds from
// the fourth on. The result is the shortest of these waits, here 120. An id no longer held,
// "gone", is ignored, and mail outside the batch keeps its time.
TEST(WatchRecord, SettleDropsDecidedMailAndBacksOffTheRest) {
    const std::int64_t now = 5'000;
    Record record;
    for (const auto tries : {0u, 1u, 2u, 3u, 9u})
        record.pending.push_back(Pending{.row = row("t" + std::to_string(tries)), .held = 1, .tries = tries});
    record.pending.push_back(Pending{.row = row("done"), .held = 1});
    record.pending.push_back(Pending{.row = row("other"), .held = 1, .next_at = 7});
    const std::vector<std::string> taken = {"t0", "t1", "t2", "t3", "t9", "done", "gone"};
    const std::vector<std::string> done = {"done"};
    EXPECT_EQ(record.settle(taken, done, now), 120);
    struct Expect {
        std::uint32_t tries;
        std::int64_t next_at;
    };
    const Expect expected[] = {{1, now + 120}, {2, now + 300}, {3, now + 900}, {4, now + 1'800}, {10, now + 1'800},
                               {0, 7}};
    ASSERT_EQ(record.pending.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(record.pending[i].tries, expected[i].tries);
        EXPECT_EQ(record.pending[i].next_at, expected[i].next_at);
    }
    // With three tries behind it the one mail waits 1,800 seconds, which is then also the shortest
    // wait. When nothing is put off there is no wait to report, so the result is empty and not 0.
    auto late = holding(1, 1);
    late.pending[0].tries = 3;
    EXPECT_EQ(late.settle(std::vector<std::string>{"m0"}, {}, now), 1'800);
    EXPECT_EQ(late.settle({}, {}, now), std::nullopt);
    EXPECT_EQ(late.settle(std::vector<std::string>{"m0"}, std::vector<std::string>{"m0"}, now), std::nullopt);
    EXPECT_TRUE(late.pending.empty());
}

// A row is ready when its time equals now, so "a" at 10 is picked and "later" at 11 is not. The
// row with a number for its id is passed over without using up the limit of 2, so "b" still gets
// in. At 11 with nothing skipped, five of the six rows come back, all but that one.
TEST(WatchRecord, DuePicksOldestReadyRowsWithoutChangingTheRecord) {
    Record record;
    record.pending.push_back(Pending{.row = row("a"), .held = 1, .next_at = 10});
    record.pending.push_back(Pending{.row = row("later"), .held = 1, .next_at = 11});
    record.pending.push_back(Pending{.row = Json{{"id", 3}}, .held = 1});
    record.pending.push_back(Pending{.row = row("skip"), .held = 1});
    record.pending.push_back(Pending{.row = row("b"), .held = 1});
    record.pending.push_back(Pending{.row = row("c"), .held = 1});
    const auto before = record;
    const auto due = record.due(10, IdSet{"skip"}, 2);
    EXPECT_EQ(due, (std::vector<Json>{row("a"), row("b")}));
    EXPECT_EQ(record, before);
    EXPECT_EQ(record.due(11, {}, 25).size(), 5u);
}

}  // namespace
}  // namespace corvane::agents::watch
