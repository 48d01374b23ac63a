// Judging a sort's answers and writing its outcome into the watch record,
// with the account's trouble logged once per change.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/record.h"
#include "agents/mail/watch/sort.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// Names the record's file and appears in each warning; the expected messages below spell it out,
// so a change here must be made there too.
constexpr std::string_view account = "0123456789abcdef0123456789abcdef";

// The batch is a, b and c. The second verdict for "a" loses to the first, "z" is not in the batch,
// and the bare string and the number id are passed over. That leaves a and b, and c simply has no
// entry. An answer of the wrong shape gives an empty map, not an error.
TEST(Verdicts, FirstVerdictOfEachBatchMessage) {
    const auto answer = Json::parse(R"({"rows":[{"id":"a","kind":"person"},{"id":"a","kind":"other"},
        {"id":"z","kind":"other"},"b",{"id":3},{"id":"b","kind":"receipt"}]})");
    const auto map = verdicts(answer, {"a", "b", "c"});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("a")["kind"], "person");
    EXPECT_EQ(map.at("b")["kind"], "receipt");
    EXPECT_TRUE(verdicts(Json::parse(R"({"rows":{}})"), {"a"}).empty());
    EXPECT_TRUE(verdicts(Json::array(), {"a"}).empty());
}

// The ids come from the body that was sent, less the one that is not a string. The accepted number
// only has to be valid; it does not limit the list, as both 0 and 25 give the same two ids.
// Anything else, true and 2.5 included, is "refused".
TEST(TakenBy, AcceptedMustBeANonNegativeWholeNumber) {
    const auto body = Json::parse(R"({"rows":[{"id":"a"},{"id":5},{"id":"b"}]})");
    const std::vector<std::string> both = {"a", "b"};
    const std::pair<std::string_view, bool> answers[] = {
        {R"({"accepted":0,"plans":[]})", true}, {R"({"accepted":25})", true}, {R"({"accepted":-1})", false},
        {R"({"accepted":2.5})", false},         {R"({"accepted":"3"})", false}, {R"({"accepted":true})", false},
        {R"({"accepted":null})", false},        {R"({})", false},               {"null", false},
    };
    for (const auto& [answer, taken] : answers) {
        SCOPED_TRACE(answer);
        const auto got = taken_by(Json::parse(answer), body);
        if (taken)
            EXPECT_EQ(got.value(), both);
        else
            EXPECT_EQ(got.error(), "refused");
    }
}

// Each test starts from a saved record of 26 mails: m0 to m24, which are the batch, and "else" at
// index 25, which no test puts in the batch. That last one shows whether a settlement touches mail
// it was not given.
class SettleBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The log capture is reached by reference and may hold lines from before this test, so it
        // is emptied first.
        logs_.clear();
        Record record;
        for (int i = 0; i < 25; ++i) {
            const auto id = "m" + std::to_string(i);
            record.pending.push_back(Pending{.row = Json{{"id", id}}, .held = 1, .next_at = 1});
            ids_.push_back(id);
        }
        record.pending.push_back(Pending{.row = Json{{"id", "else"}}, .held = 1, .next_at = 1});
        ASSERT_TRUE(record.save(path_).has_value());
    }
    // Reads the file anew on each call, so the checks see what was saved and not a copy in memory.
    Record stored() const { return Record::read(path_).value(); }
    // Takes the captured lines out, so a second call reports only what was logged since the first.
    // Lines below or above the warning level taken along the way are dropped.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == log::Level::warn) out.push_back(std::move(line.message));
        return out;
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "google" / "watch" / (std::string{account} + ".json");
    std::vector<std::string> ids_;
    const std::int64_t now_ = 10'000;
};

TEST_F(SettleBatch, AWholeBatchTakenLeavesAndLogsNothing) {
    settle_batch(path_, account, ids_, Accepted{ids_}, now_);
    ASSERT_EQ(stored().pending.size(), 1u);
    EXPECT_EQ(*id_of(stored().pending[0].row), "else");
    EXPECT_TRUE(warnings().empty());
    // After a save the lock's map holds the record last written for this path, and it must equal
    // the file.
    EXPECT_EQ(record_lock().written.at(path_), stored());
}

// 25 less 20 leaves m20 to m24, and with "else" that makes six, so index 0 is m20 and index 5 is
// "else".
TEST_F(SettleBatch, PartTakenLogsTheRestOnce) {
    const std::vector<std::string> twenty(ids_.begin(), ids_.begin() + 20);
    settle_batch(path_, account, ids_, Accepted{twenty}, now_);
    const auto record = stored();
    ASSERT_EQ(record.pending.size(), 6u);
    EXPECT_EQ(record.pending[0].tries, 1u);
    EXPECT_EQ(record.pending[0].next_at, now_ + 120);
    EXPECT_EQ(record.pending[5].next_at, 1);  // not of the batch
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "google watch: account 0123456789abcdef0123456789abcdef got no verdict for 5 message(s); "
                              "they try again in 2 min"});
    // The same outcome again puts the five off once more but logs nothing, since the account's
    // trouble has not changed.
    settle_batch(path_, account, ids_, Accepted{twenty}, now_);
    EXPECT_TRUE(warnings().empty());
    // This also drops the five that were left. The failure after it is therefore new and gets
    // logged, but finds none of the batch held, which is why its message gives no time for another
    // try.
    settle_batch(path_, account, ids_, Accepted{ids_}, now_);  // clears the word
    settle_batch(path_, account, ids_, Failed{"unreachable"}, now_);
    EXPECT_EQ(warnings(), std::vector<std::string>{"google watch: account 0123456789abcdef0123456789abcdef was not "
                                                   "sorted (unreachable); nothing is held to try again"});
}

// Every failure counts as a try, logged or not. The waits are 120, 300 and 900 seconds; the second
// repeats the word and stays silent, so the log goes from 2 min straight to 15 min.
TEST_F(SettleBatch, FailuresLogWhenTheWordChanges) {
    settle_batch(path_, account, ids_, Failed{"unreachable"}, now_);
    settle_batch(path_, account, ids_, Failed{"unreachable"}, now_);
    settle_batch(path_, account, ids_, Failed{"timeout"}, now_);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "google watch: account 0123456789abcdef0123456789abcdef was not sorted (unreachable); it tries "
                  "again in 2 min",
                  "google watch: account 0123456789abcdef0123456789abcdef was not sorted (timeout); it tries again in "
                  "15 min"}));
    EXPECT_EQ(stored().pending[0].tries, 3u);
    EXPECT_EQ(stored().pending[0].next_at, now_ + 900);
}

// A pause only ever moves a mail's time later: those at 1 go to 20,000, while m1, already waiting
// until 50,000, stays there. It is not a failure of the mail, so tries stay at 0 and no warning is
// logged.
TEST_F(SettleBatch, AQuotaPauseHoldsTheBatchUntilItEnds) {
    auto record = stored();
    record.pending[1].next_at = 50'000;
    ASSERT_TRUE(record.save(path_).has_value());
    settle_batch(path_, account, ids_, Quota{20'000}, now_);
    const auto after = stored();
    EXPECT_EQ(after.pending[0].next_at, 20'000);
    EXPECT_EQ(after.pending[0].tries, 0u);
    EXPECT_EQ(after.pending[1].next_at, 50'000);
    EXPECT_EQ(after.pending[25].next_at, 1);
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(triage_said(account, "quota"));
}

// The damaged file must keep its bytes; writing a new record over it would destroy what might
// still be recovered. The failure itself is still logged, with nothing held to try again.
TEST_F(SettleBatch, AnUnreadableRecordIsLeftAlone) {
    support::write_file(path_, "{not json");
    settle_batch(path_, account, ids_, Failed{"timeout"}, now_);
    EXPECT_EQ(support::read_file(path_), "{not json");
    EXPECT_EQ(warnings(), std::vector<std::string>{"google watch: account 0123456789abcdef0123456789abcdef was not "
                                                   "sorted (timeout); nothing is held to try again"});
}

// Fails the rename of the record's write: nothing of it lands.
class FailingRename : public durable::FileOps {
public:
    // Reports failure the way the system call does, with -1 and errno set. The other file
    // operations are inherited unchanged, so only this step fails.
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        errno = EIO;
        static_cast<void>(from);
        static_cast<void>(to);
        return -1;
    }
};

// The file must be byte for byte what it was, and the map of written records must not gain an
// entry, or it would claim a state that the disk does not have. Only the start of the last warning
// is compared, because the reason follows it.
TEST_F(SettleBatch, AFailedSaveKeepsTheFileAndSaysSo) {
    const auto before = support::read_file(path_);
    FailingRename failing;
    settle_batch(path_, account, ids_, Accepted{ids_}, now_, failing);
    EXPECT_EQ(support::read_file(path_), before);
    const auto logged = warnings();
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.back().starts_with("google watch: the watch record could not be saved: ")) << logged.back();
    EXPECT_FALSE(record_lock().written.contains(path_));
}

}  // namespace
}  // namespace corvane::agents::watch
