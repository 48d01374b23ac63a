// The capacity ledger on its own: its file written and read back in a
// temporary folder through a faulty durable layer, and the cleaning rules
// as tables.

#include "agents/capacity/capacity.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capacity_ledger_support.h"
#include "durable/file_ops.h"
#include "support/core.h"

namespace corvane::agents::capacity {
namespace {

using namespace std::chrono_literals;
using testing::day;
using testing::Json;
using testing::now;
using testing::probed_with;
using testing::settle;
using testing::window;

// One saved entry with a good window, plus values that loading must not take over: revision 9,
// state "ok", error "old", saved false and two unknown members. The tests below expect a
// renumbered revision, "not_reported", no error and saved true in their place.
Json file_entry(std::int64_t checked_at, Json history = Json::array()) {
    return Json{{"identity", nullptr},
                {"snapshot",
                 {{"revision", 9},
                  {"limits", {{"five_hour", window(42.5, checked_at)}}},
                  {"checked_at", checked_at},
                  {"last_attempt_at", checked_at},
                  {"state", "ok"},
                  {"error", "old"},
                  {"saved", false},
                  {"history", std::move(history)},
                  {"unknown", {{"nested", 1}}}}},
                {"unknown", 1}};
}

// Wraps entries in the version 1 envelope that the loader accepts.
std::string file_of(Json entries) { return Json{{"version", 1}, {"entries", std::move(entries)}}.dump(); }

// Fails one call of the durable layer, records where files were opened.
class FaultyOps final : public durable::FileOps {
public:
    // With none, each call goes through to the real file operations, so the same class also serves
    // as a plain recorder.
    enum class Step { none, open, write, fsync, rename, mkdir };
    explicit FaultyOps(Step failing = Step::none) : failing_{failing} {}

    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        // The name is noted before the fault is applied, so a failed open is listed too. Just the
        // last path component is kept, which makes the temporary file easy to compare.
        opened.push_back(path.filename().string());
        if (failing_ == Step::open) return fail();
        return FileOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (failing_ == Step::write) return fail();
        return FileOps::write(fd, bytes, size);
    }
    int fsync(int fd) override { return failing_ == Step::fsync ? fail() : FileOps::fsync(fd); }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return failing_ == Step::rename ? fail() : FileOps::rename(from, to);
    }
    int create_directories(const std::filesystem::path& path) override {
        return failing_ == Step::mkdir ? fail() : FileOps::create_directories(path);
    }

    std::vector<std::string> opened;

private:
    // Fails the way a system call does, with errno set and -1 returned, so the ledger's own error
    // path runs.
    static int fail() {
        errno = EIO;
        return -1;
    }
    Step failing_;
};

class LedgerFile : public ::testing::Test {
protected:
    // The file sits one folder below the temporary one, so a save into a fresh fixture also has to
    // create "agents".
    std::filesystem::path path() const { return folder / "agents" / "capacity.json"; }
    void write(std::string_view bytes) const { support::write_file(path(), bytes); }
    // Ages are judged against the time given here, so a test can make a file old by moving either
    // this or the times inside it.
    Ledger load(std::int64_t at = now) const { return Ledger::load(path(), at); }

    support::TempDir folder{"corvane-ledger"};
};

// Compares the saved bytes as a whole, so a change in member order, number form or spacing fails
// here even when the JSON would mean the same.
TEST_F(LedgerFile, WritesTheGoldenFormPrivatelyThroughItsTemporaryFile) {
    Ledger ledger;
    // The windows go in with seven_day first and come out sorted by name. The builder's "status"
    // and "extra" members are expected to vanish on the way.
    auto probed = probed_with({{"seven_day", window(50, now, 1'741'183'620)},
                               {"five_hour", window(0, now, "2025-10-09T16:59:00-07:00")}});
    // Reserved ten seconds before it finishes, so the two times in the file differ:
    // last_attempt_at is 1699999990 and checked_at is 1700000000.
    auto reserved = ledger.reserve("claude-agent/work", false, now - 10, 120);
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(ledger.checking("claude-agent/work", reserved->ticket, now - 10));
    ASSERT_TRUE(ledger.finish("claude-agent/work", reserved->ticket, probed, now));
    // A raw failure text in mixed case is expected to come out as the fixed timeout sentence. As
    // this account never had a good read, its limits and checked_at stay null.
    settle(ledger, "codex/a", now, std::unexpected(std::string{"Read TimeOut"}));

    FaultyOps ops;
    ASSERT_TRUE(ledger.save(path(), ops));
    // The integer 0 is written as 0.0 because utilization is held as a double, and a reset given
    // as text keeps its text and offset instead of becoming a number.
    const std::string five_hour =
        R"("five_hour":{"info":{"rateLimitType":"five_hour","utilization":0.0,"resetsAt":"2025-10-09T16:59:00-07:00"},"at":1700000000})";
    const std::string seven_day =
        R"("seven_day":{"info":{"rateLimitType":"seven_day","utilization":50.0,"resetsAt":1741183620},"at":1700000000})";
    // The same text is expected twice, as the current limits and as the one history sample, since
    // a successful check records both.
    const std::string limits = "{" + five_hour + "," + seven_day + "}";
    // Revisions come from one counter for the whole ledger. Reserve, checking and finish each
    // advance it, so the first account ends at 3 and the second at 6.
    EXPECT_EQ(support::read_file(path()),
              R"({"version":1,"entries":{"claude-agent/work":{"identity":null,"snapshot":{"revision":3,"limits":)" +
                  limits +
                  R"(,"checked_at":1700000000,"last_attempt_at":1699999990,"state":"ok","error":null,"saved":false,"history":[{"at":1700000000,"limits":)" +
                  limits +
                  R"(}]}},"codex/a":{"identity":null,"snapshot":{"revision":6,"limits":null,"checked_at":null,"last_attempt_at":1700000000,"state":"failed","error":"Capacity check timed out. Try again.","saved":false,"history":[]}}}})");
    // The engine rows carry the same form.
    EXPECT_EQ(to_json(ledger.snapshot("codex/a")).dump(),
              R"({"revision":6,"limits":null,"checked_at":null,"last_attempt_at":1700000000,"state":"failed","error":"Capacity check timed out. Try again.","saved":false,"history":[]})");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. What remains must be read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_FALSE(ops.opened.empty());
    // The first file opened must be the temporary one, and its absence afterwards shows that it
    // was renamed over the target and not copied.
    EXPECT_EQ(ops.opened.front(), "capacity.json.tmp");
    EXPECT_FALSE(std::filesystem::exists(folder / "agents" / "capacity.json.tmp"));

    // Read back: limits kept as saved, attempts and failures forgotten.
    const auto loaded = load(now + day);
    const auto snapshot = loaded.snapshot("claude-agent/work");
    EXPECT_EQ(snapshot.limits, ledger.snapshot("claude-agent/work").limits);
    // The file itself says saved false. Loading sets the flag, which marks limits that come from
    // disk and not from a check in this run.
    EXPECT_TRUE(snapshot.saved);
    EXPECT_EQ(capacity::snapshot_words.to_word(snapshot.state), "not_reported");
    EXPECT_EQ(snapshot.history.size(), 1u);
    EXPECT_FALSE(snapshot.last_attempt_at);
    EXPECT_EQ(loaded.snapshot("codex/a").error, std::nullopt);
}

// Spaces after the JSON are legal, so padding changes the size and nothing else. A file of exactly
// max_file_bytes loads, and one more byte makes the whole ledger empty.
TEST_F(LedgerFile, ReadsAtMostFourMebibytes) {
    std::string bytes = file_of({{"codex/a", file_entry(now - day)}});
    bytes.resize(max_file_bytes, ' ');
    write(bytes);
    EXPECT_EQ(load().entries.size(), 1u);
    bytes.push_back(' ');
    write(bytes);
    EXPECT_TRUE(load().entries.empty());
}

// A broken member empties the whole ledger instead of dropping its one entry, in contrast to the
// bad keys and windows in the next test, which are dropped singly.
TEST_F(LedgerFile, AnyFaultInTheFileStartsEmpty) {
    // Removes one snapshot member from an otherwise good file, so each such case fails for that
    // member alone.
    auto without = [](std::string_view member) {
        auto entry = file_entry(now);
        entry["snapshot"].erase(std::string{member});
        return file_of({{"codex/a", entry}});
    };
    const std::string good = file_of({{"codex/a", file_entry(now)}});
    const std::string cases[] = {
        "",
        "[]",
        R"({"version":2,"entries":{}})",
        R"({"entries":{}})",
        without("history"),
        without("state"),
        without("saved"),
        without("revision"),
        good + "x",
        // The same key twice in one snapshot.
        R"({"version":1,"entries":{"codex/a":{"snapshot":{"revision":1,"state":"ok","state":"ok","saved":false,"history":[]}}}})",
        R"({"version":1,"entries":{"codex/a":{"snapshot":{"revision":"1","state":"ok","saved":false,"history":[]}}}})",
    };
    // Proves that the base file loads, and that trailing white space is accepted, before the cases
    // rely on it. Without this the loop could pass for the wrong reason.
    write(good + " \n");
    ASSERT_EQ(load().entries.size(), 1u);
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        write(bytes);
        EXPECT_TRUE(load().entries.empty());
    }
    // A missing file gives the same empty ledger as a damaged one.
    std::filesystem::remove(path());
    EXPECT_TRUE(load().entries.empty());
}

TEST_F(LedgerFile, KeepsTheFirstEighteenGoodKeysAndRecentFacts) {
    // The codex keys are inserted first and ordered_json keeps that order in the file. The later
    // claude keys still end up ahead of them, so the cut at 18 is made in key order, not in file
    // order.
    Json entries = Json::object();
    for (int i = 0; i < 25; ++i) entries[fmt::format("codex/{:02}", i)] = file_entry(now - day);
    write(file_of(entries));
    EXPECT_EQ(load().entries.size(), 18u);
    // Among the first 18 keys: bad keys are dropped, not replaced.
    entries["claude-agent/"] = file_entry(now);
    // Eight claude keys sort ahead of the codex ones, which leaves room for codex/00 to codex/09
    // within the 18. Four of the eight are bad: the empty name, the 81-byte name, the unknown
    // engine and the long identity. That leaves 4 + 10 = 14 entries.
    entries["claude/x"] = file_entry(now);
    entries["claude-agent/" + std::string(81, 'a')] = file_entry(now);
    // The longest name accepted, and six days old, which is still recent enough for its limits to
    // be kept.
    entries["claude-agent/" + std::string(80, 'a')] = file_entry(now - 6 * day);
    entries["claude-agent/old"] = file_entry(now - 8 * day);
    // An identity of 513 bytes costs the whole entry, not just the identity.
    auto long_identity = file_entry(now);
    long_identity["identity"] = std::string(513, 'i');
    entries["claude-agent/long"] = long_identity;
    // Limits, unlike the members removed in the previous test, may be absent without spoiling the
    // file.
    entries["claude-agent/nolimits"] = file_entry(now);
    entries["claude-agent/nolimits"]["snapshot"].erase("limits");
    // Five samples, newest first. The one in the future, the one eight days old and the one whose
    // sole window is over 100 are dropped. The rest must come back oldest first.
    entries["claude-agent/history"] = file_entry(
        now, Json::array({{{"at", now + 1}, {"limits", {{"a", window(1)}}}},
                          {{"at", now - 2}, {"limits", {{"a", window(2)}}}},
                          {{"at", now - 8 * day}, {"limits", {{"a", window(3)}}}},
                          {{"at", now - 3}, {"limits", {{"a", window(101)}}}},
                          {{"at", now - 5}, {"limits", {{"a", window(4)}}}}}));
    write(file_of(entries));

    const auto ledger = load();
    std::vector<std::string> keys;
    for (const auto& [key, entry] : ledger.entries) keys.push_back(key);
    // In key order "claude-agent/" < "claude-agent/aaa…" < "claude-agent/history" < … < "claude/x" < "codex/…".
    const std::vector<std::string> expected = {"claude-agent/" + std::string(80, 'a'),
                                               "claude-agent/history",
                                               "claude-agent/nolimits",
                                               "claude-agent/old",
                                               "codex/00",
                                               "codex/01",
                                               "codex/02",
                                               "codex/03",
                                               "codex/04",
                                               "codex/05",
                                               "codex/06",
                                               "codex/07",
                                               "codex/08",
                                               "codex/09"};
    EXPECT_EQ(keys, expected);
    // The file gives each entry revision 9. Loading numbers them afresh from 1 in key order, and
    // the ledger's counter continues from the last one, here 14.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(ledger.entries.at(keys[i]).snapshot.revision, i + 1);
    EXPECT_EQ(ledger.revision, keys.size());

    const auto six = ledger.snapshot(keys[0]);
    EXPECT_TRUE(six.saved);
    EXPECT_EQ(snapshot_words.to_word(six.state), "not_reported");
    EXPECT_EQ(six.checked_at, now - 6 * day);
    EXPECT_FALSE(six.error);
    EXPECT_FALSE(six.last_attempt_at);
    // At eight days the limits and their time are gone and saved is false, yet the key itself
    // stays in the ledger.
    const auto eight = ledger.snapshot("claude-agent/old");
    EXPECT_FALSE(eight.saved);
    EXPECT_FALSE(eight.limits);
    EXPECT_FALSE(eight.checked_at);
    // The file did give a checked_at here, but without limits there is nothing for it to date, so
    // it is cleared.
    EXPECT_FALSE(ledger.snapshot("claude-agent/nolimits").checked_at);

    std::vector<std::pair<std::int64_t, double>> history;
    for (const auto& sample : ledger.snapshot("claude-agent/history").history)
        history.emplace_back(sample.at, sample.limits.at("a").utilization);
    // From the five samples, now - 5 with 4 and now - 2 with 2 remain, in rising order of time.
    EXPECT_EQ(history, (std::vector<std::pair<std::int64_t, double>>{{now - 5, 4.0}, {now - 2, 2.0}}));
}

TEST(LimitCleaning, KeepsOnlyWindowsThatCanBeShown) {
    struct Case {
        const char* name;
        std::string window;
        Json record;
        bool kept;
        // The reset expected on a kept window, as a number or as the text it came in. Left empty,
        // it says that an unusable reset is dropped while its window stays.
        std::optional<std::variant<std::int64_t, std::string>> resets{};
    };
    // Utilization counts from 0 to 100 with both ends included. The window's own time must be a
    // positive integer that fits a signed 64-bit value, so 5.0 and 2^63 are both refused. A bad
    // time costs the window, a bad reset does not.
    const Case cases[] = {
        {"zero", "a", window(0), true},
        {"a hundred", "a", window(100), true},
        {"over a hundred", "a", window(100.5), false},
        {"negative", "a", window(-1), false},
        {"text", "a", window("50"), false},
        {"at zero", "a", window(1, 0), false},
        {"at a float", "a", window(1, 5.0), false},
        {"at far past signed", "a", window(1, Json(std::uint64_t{1} << 63)), false},
        {"no name", "", window(1), false},
        {"80-byte name", std::string(80, 'n'), window(1), true},
        {"81-byte name", std::string(81, 'n'), window(1), false},
        {"resets at a float", "a", window(1, now, 1.5e9), true},
        {"resets at 0", "a", window(1, now, 0), true},
        {"resets at an integer", "a", window(1, now, 1'760'054'340), true, 1'760'054'340},
        {"resets with an offset", "a", window(1, now, "2025-10-09T16:59:00+02:00"), true,
         std::string{"2025-10-09T16:59:00+02:00"}},
        {"resets unreadable", "a", window(1, now, "soon"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = usable({{c.window, c.record}});
        // Has to be an ASSERT, as the lookup below throws when the window is missing.
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(kept.at(c.window).resets_at, c.resets);
        }
    }
    // The first 16 usable in the probe's order, a later one of a name winning.
    std::vector<std::pair<std::string, Json>> many;
    // An unusable window at the front, which must not use up one of the 16 places.
    many.emplace_back("bad", window(200));
    for (int i = 19; i >= 0; --i) many.emplace_back(fmt::format("w{:02}", i), window(i));
    // Lands after bad, w19 and w18. The 16 usable ones are then w19, w18, w19 again and w17 down
    // to w05, which makes 3 + 13 windows under 15 names.
    many.insert(many.begin() + 3, {"w19", window(7)});
    const auto kept = usable(many);
    ASSERT_EQ(kept.size(), 15u);  // w19 twice counts twice
    EXPECT_EQ(kept.begin()->first, "w05");
    // The second w19 carries 7 and replaces the first, which carried 19.
    EXPECT_EQ(kept.at("w19").utilization, 7.0);
    EXPECT_EQ(to_json(kept).begin().key(), "w05");

    // No usable window gives no value at all instead of an empty map, so callers need to test for
    // one state, not two. A single good window is enough for a value.
    EXPECT_FALSE(clean_limits(Json::array()));
    EXPECT_FALSE(clean_limits(Json{{"a", window(101)}}));
    EXPECT_EQ(clean_limits(Json{{"b", window(1)}, {"a", window(101)}})->size(), 1u);
}

// Reset times become whole epoch seconds, or nothing when they can't be used.
TEST(LimitCleaning, ReadsResetTimes) {
    struct Case {
        Json value;
        std::optional<std::int64_t> epoch;
    };
    // Numbers must be positive integers up to 185480451503999, and 1.0 is refused for being a
    // float. For text, 16:59 at -07:00 is 23:59 UTC, so the forms with and without that offset
    // give the same 1760054340. A fraction of a second is cut off.
    const Case cases[] = {
        {1, 1},
        {0, std::nullopt},
        {-5, std::nullopt},
        {185'480'451'503'999, 185'480'451'503'999},
        {185'480'451'504'000, std::nullopt},
        {1.0, std::nullopt},
        {"2025-10-09T23:59:00Z", 1'760'054'340},
        {"2025-10-09t23:59:00z", 1'760'054'340},
        {"2025-10-09 16:59:00-07:00", 1'760'054'340},
        {"2025-10-09T16:59:00.250-07:00", 1'760'054'340},
        {"2025-10-09T23:59:00", std::nullopt},      // no offset
        {"2025-02-29T00:00:00Z", std::nullopt},     // no such day
        {"2025-282T23:59:00Z", std::nullopt},       // ISO 8601, not RFC 3339
        {"20251009T235900Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},     // before the epoch
        {"2025-10-09T23:59:00.0000000000000000000000000000000000000000000000Z", std::nullopt},  // over 64 bytes
        {Json::array(), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(reset_epoch(c.value), c.epoch);
    }
}

TEST_F(LedgerFile, SaveTrimsLongHistoriesAndNamesItsFailures) {
    Ledger ledger;
    // Each window writes its 80-byte name twice, as key and as rateLimitType. Six entries of 240
    // samples of 16 windows make 23,040 windows at over 200 bytes each, which is past 4 MiB, so
    // the save must trim.
    Limits sixteen;
    // Long names fill 4 MiB with fewer windows to encode.
    for (int i = 0; i < 16; ++i)
        sixteen.emplace(fmt::format("{:02}{}", i, std::string(78, 'w')), Window{.utilization = 12.5, .at = now});
    for (int e = 0; e < 6; ++e) {
        auto& entry = ledger.entries[fmt::format("codex/{:02}", e)];
        // Samples run oldest first, from now - 240 to now - 1, the order in which a history is
        // kept.
        for (int s = 0; s < 240; ++s) entry.snapshot.history.push_back(Sample{.at = now - 240 + s, .limits = sixteen});
    }
    ASSERT_TRUE(ledger.save(path()));
    const auto bytes = support::read_file(path());
    EXPECT_LE(bytes.size(), max_file_bytes);
    // Guards against trimming far more than needed: a save that threw away whole histories would
    // also pass the upper bound.
    EXPECT_GT(bytes.size(), max_file_bytes / 2);
    const auto loaded = load();
    // Trimming takes samples from the histories and leaves the entries themselves in place.
    ASSERT_EQ(loaded.entries.size(), 6u);
    const auto& history = loaded.entries.begin()->second.snapshot.history;
    ASSERT_LT(history.size(), 240u);
    EXPECT_EQ(history.back().at, now - 1);  // the newest survive
    EXPECT_EQ(ledger.entries.begin()->second.snapshot.history.size(), 240u);  // memory untouched

    // Too large with nothing left to trim: the file stays as it was.
    Ledger huge;
    // The error text alone fills the limit and there is no history to shorten, so the save has to
    // refuse.
    huge.entries["codex/a"].snapshot.error = std::string(max_file_bytes, 'e');
    const auto too_large = huge.save(path());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(to_message(too_large.error()), "capacity cache too large");
    EXPECT_EQ(support::read_file(path()), bytes);

    Ledger small;
    small.entries["codex/a"] = Entry{};
    struct Case {
        FaultyOps::Step step;
        std::string_view text;
    };
    // One row for each step that can fail. The folder already exists by now, so the mkdir row also
    // shows that the save makes that call each time.
    const Case cases[] = {
        {FaultyOps::Step::mkdir, "create capacity directory"}, {FaultyOps::Step::open, "open capacity cache"},
        {FaultyOps::Step::write, "write capacity cache"},      {FaultyOps::Step::fsync, "sync capacity cache"},
        {FaultyOps::Step::rename, "replace capacity cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FaultyOps ops{c.step};
        const auto saved = small.save(path(), ops);
        ASSERT_FALSE(saved);
        EXPECT_EQ(to_message(saved.error()), c.text);
        // The target still holds the large ledger from above after each failure, because it is
        // touched by the final rename and by nothing before it.
        EXPECT_EQ(support::read_file(path()), bytes);
    }
    // A bare file name has no parent folder, which is refused before anything is written.
    const auto nowhere = small.save("capacity.json");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(to_message(nowhere.error()), "missing cache directory");
    // A lone 0xff byte is not valid UTF-8, so the JSON library throws while encoding. The save
    // must turn that into an ordinary error.
    small.entries["codex/a"].snapshot.error = "\xff";
    const auto not_text = small.save(path());
    ASSERT_FALSE(not_text);
    EXPECT_EQ(to_message(not_text.error()), "encode capacity cache");
}

}  // namespace
}  // namespace corvane::agents::capacity
