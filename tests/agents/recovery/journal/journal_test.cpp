// The session index: its file's bytes, what makes it unreadable, its row
// operations, conversation threads and the transcripts they let go, and its
// saves across a killed process.

#include "agents/recovery/journal/journal.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/recovery/journal/transcript.h"
#include "support/child.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::journal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Left without its closing brace, so that a test can append more keys before closing the row, or
// add just "}" to get a row with the six required keys and nothing else.
constexpr std::string_view row_json =
    R"({"sid":"s1","engine":"codex","cwd":"/w","anchor":{"kind":"item","group":1,"id":2},"state":"exited","started":5)";

// Must stay the same path below the folder as the one the probe builds, because the crash-point
// test loads through it what the probe has saved.
std::filesystem::path index_file(const support::TempDir& dir) { return dir / "agents" / "index.json"; }

TEST(SessionIndex, AnEmptyObjectLoadsAndSavesAsTheBareList) {
    support::TempDir dir;
    // An object without a "sessions" key counts as a readable index with no rows, not as a broken
    // file. The save then writes the key out, indented by two spaces and with no newline at the
    // end.
    support::write_file(index_file(dir), "{}");
    auto [index, status] = Index::load_status(index_file(dir));
    EXPECT_EQ(status, IndexLoad::loaded);
    EXPECT_TRUE(index.sessions.empty());
    ASSERT_TRUE(index.save(index_file(dir)));
    EXPECT_EQ(support::read_file(index_file(dir)), "{\n  \"sessions\": []\n}");
}

TEST(SessionIndex, ExtraKeysAreWrittenBackAfterStopInTheirOrder) {
    support::TempDir dir;
    // The keys are out of order on purpose. "zeta" stands before "stop" and "pinned" comes last,
    // while the saved text has "pinned" and "stop" at their fixed places, followed by the two
    // unnamed keys, "zeta" and "work", in the order they were read.
    const std::string row = std::string{row_json} +
                            R"(,"zeta":[1],"stop":{"reason":"owner","value":null},"work":"w1","kept":false,)"
                            R"("journal_pruned":false,"pinned":true})";
    support::write_file(index_file(dir), R"({"sessions":[)" + row + "]}");
    auto [index, status] = Index::load_status(index_file(dir));
    ASSERT_EQ(status, IndexLoad::loaded);
    ASSERT_TRUE(index.save(index_file(dir)));
    // kept and journal_pruned are written only when true; pinned and
    // archived always.
    EXPECT_EQ(support::read_file(index_file(dir)), R"({
  "sessions": [
    {
      "sid": "s1",
      "engine": "codex",
      "cwd": "/w",
      "anchor": {
        "kind": "item",
        "group": 1,
        "id": 2
      },
      "state": "exited",
      "started": 5,
      "pinned": true,
      "archived": false,
      "stop": {
        "reason": "owner",
        "value": null
      },
      "zeta": [
        1
      ],
      "work": "w1"
    }
  ]
})");
}

// A row with every named key is read and saved again byte for byte.
TEST(SessionIndex, AFullRowIsSavedAsItWasStored) {
    // Several values here are edge cases. "started" is the largest unsigned 64-bit number, which a
    // detour through a double would round; "ended" is 0, which must not be taken for a missing
    // end; "anchor" is null yet present. "continued_from" is a bare string here, while linked()
    // below stores an object, so either shape has to survive a load and save.
    const std::string stored = R"({
  "sessions": [
    {
      "sid": "s1",
      "engine": "claude",
      "model": "m",
      "effort": "high",
      "cwd": "/w",
      "additional_dirs": [
        "/a",
        "/b"
      ],
      "anchor": null,
      "state": "running",
      "title": "T",
      "started": 18446744073709551615,
      "ended": 0,
      "detail": "d",
      "label": "l",
      "custom_label": "c",
      "workflow": "w",
      "invocation": 4,
      "profile": "p",
      "agent_provenance": {
        "origin": "o",
        "owner": 1
      },
      "pinned": false,
      "archived": true,
      "kept": true,
      "journal_pruned": true,
      "acp_session_id": "acp",
      "continued_from": "s0",
      "continued_in": "s2",
      "stop": [
        1.5
      ],
      "later": {}
    }
  ]
})";
    support::TempDir dir;
    support::write_file(index_file(dir), stored);
    auto [index, status] = Index::load_status(index_file(dir));
    ASSERT_EQ(status, IndexLoad::loaded);
    ASSERT_TRUE(index.save(index_file(dir)));
    EXPECT_EQ(support::read_file(index_file(dir)), stored);
}

// A state word outside the table (an older or newer build's, a person's
// edit) is saved back as stored; to the index's rules it is no end, so it is
// never archived and a restart marks it lost.
TEST(SessionIndex, AnUnknownStateWordIsKeptAndCountsAsUnfinished) {
    // "Exited" and "failed " are near misses: words are matched exactly, with no folding of case
    // and no trimming, so both stay unknown.
    for (const std::string word : {"paused", "", "Exited", "failed "}) {
        SCOPED_TRACE(word);
        const std::string stored = R"({
  "sessions": [
    {
      "sid": "s1",
      "engine": "codex",
      "cwd": "/w",
      "anchor": null,
      "state": ")" + word + R"(",
      "started": 5,
      "pinned": false,
      "archived": false
    }
  ]
})";
        support::TempDir dir;
        support::write_file(index_file(dir), stored);
        auto [index, status] = Index::load_status(index_file(dir));
        ASSERT_EQ(status, IndexLoad::loaded);
        ASSERT_TRUE(index.save(index_file(dir)));
        EXPECT_EQ(support::read_file(index_file(dir)), stored);

        EXPECT_THAT(index.auto_archive(100, 0, {}), ::testing::IsEmpty());
        // Has to come after the comparison of the saved file, since it replaces the unknown state
        // with failed and the stored word would no longer be there to save.
        EXPECT_THAT(index.mark_lost("lost on restart", 9), ElementsAre("s1"));
        EXPECT_EQ(index.sessions[0].state, session::State::failed);
    }
}

TEST(SessionIndex, ARowWithoutARequiredKeyMakesTheFileUnreadable) {
    // Each pass removes a single key, so a failure points at the one key that the loader no longer
    // insists on.
    for (const std::string key : {"sid", "engine", "cwd", "anchor", "state", "started"}) {
        SCOPED_TRACE(key);
        auto row = nlohmann::ordered_json::parse(std::string{row_json} + "}");
        row.erase(key);
        const std::string broken = R"({"sessions":[)" + row.dump() + "]}";

        // With a good backup the backup is used.
        support::TempDir restored;
        support::write_file(index_file(restored), broken);
        // The backup lies beside the index under the same name plus ".bak". The appended text
        // closes the row, the list and the outer object.
        support::write_file(index_file(restored).string() + ".bak", R"({"sessions":[)" + std::string{row_json} + "}]}");
        auto [from_backup, backup_status] = Index::load_status(index_file(restored));
        EXPECT_EQ(backup_status, IndexLoad::restored);
        ASSERT_EQ(from_backup.sessions.size(), 1U);
        EXPECT_EQ(from_backup.sessions[0].sid, "s1");

        // Without one the index starts empty and the file is set aside.
        support::TempDir alone;
        support::write_file(index_file(alone), broken);
        auto [empty, status] = Index::load_status(index_file(alone));
        EXPECT_EQ(status, IndexLoad::unreadable);
        EXPECT_TRUE(empty.sessions.empty());
        // The broken text must be found unchanged under the new name, so that rows the loader
        // refused can still be recovered by hand.
        EXPECT_EQ(support::read_file(index_file(alone).string() + ".unreadable"), broken);
    }
}

// The state goes in as a word and through state_of, as in the probe. Without a third argument the
// row has no end at all, which is different from an end of 0.
IndexEntry row(std::string sid, std::string state, std::optional<std::uint64_t> ended = std::nullopt) {
    IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "codex";
    entry.cwd = "/w";
    entry.anchor = nlohmann::ordered_json::object();
    entry.state = session::state_of(state);
    entry.started = 10;
    entry.ended = ended;
    return entry;
}

TEST(SessionIndex, StatesEndsAndDetails) {
    Index index;
    // Two rows share the sid "a", at positions 0 and 2, and only the first has an end. This lets
    // the checks below tell which of them a call touched.
    index.sessions = {row("a", "waiting", 20), row("b", "exited", 30), row("a", "running"), row("c", "running")};
    // set_state acts on the first row; an end already set stays.
    EXPECT_TRUE(index.set_state("a", session::State::exited, std::nullopt, 99));
    // The call passed 99, but the row already ended at 20 and keeps that. Row "c" below has no end
    // yet, so it does take the 99 it is given.
    EXPECT_EQ(index.sessions[0].ended, 20U);
    EXPECT_EQ(index.sessions[2].state, session::State::running);
    EXPECT_TRUE(index.set_state("c", session::State::failed, std::string{"boom"}, 99));
    EXPECT_EQ(index.sessions[3].ended, 99U);
    // A call without a detail leaves the stored one alone, so "boom" outlives the second call.
    EXPECT_TRUE(index.set_state("c", session::State::failed, std::nullopt, 100));
    EXPECT_EQ(index.sessions[3].detail, "boom");
    EXPECT_FALSE(index.set_state("gone", session::State::failed, std::string{"x"}, 1));

    // mark_lost replaces an earlier end of every unfinished row.
    index.sessions[0].state = session::State::waiting;
    // Rows 0 (waiting) and 2 (running) are both marked, so the sid "a" is returned twice, once per
    // row. "b" has exited and "c" has failed, so they are passed over. The time 0 is stored like
    // any other and overwrites the 20 that set_state had kept.
    EXPECT_THAT(index.mark_lost("lost on restart", 0), ElementsAre("a", "a"));
    EXPECT_EQ(index.sessions[0].ended, 0U);
    EXPECT_EQ(index.sessions[0].detail, "lost on restart");
    EXPECT_EQ(index.sessions[1].ended, 30U);
}

// Fails only the creation of folders; the other operations are inherited. errno has to be set
// along with the -1, because the reason in the logged message, PermissionDenied, comes from it.
class FailingFolders : public durable::FileOps {
public:
    int create_directories(const std::filesystem::path&) override {
        errno = EACCES;
        return -1;
    }
};

TEST(SessionIndex, ASaveMakesItsFolderAndReportsWhenItCannot) {
    auto& log = support::LogCapture::install();
    log.clear();
    support::TempDir dir;
    Index index;
    index.sessions = {row("a", "running")};
    // Neither "deeper" nor "agents" exists yet, so the save has to create more than one level.
    const auto nested = dir / "deeper" / "agents" / "index.json";
    ASSERT_TRUE(index.save(nested));
    EXPECT_TRUE(std::filesystem::exists(nested));

    FailingFolders ops;
    const auto failed = index.save(dir / "other" / "index.json", ops);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("create the agents directory: ")) << failed.error();
    // A failed save leaves its path in index_retry(), besides returning the error and logging it.
    EXPECT_TRUE(index_retry().contains(dir / "other" / "index.json"));
    EXPECT_THAT(log.take_messages(), ::testing::Contains("agents: index.json could not be saved (PermissionDenied)"));
}

// By default a row is finished and ended at 100, so a case spells out only what sets it apart.
// Designated initializers must follow the order of declaration, so moving a field here breaks the
// cases that name it.
struct Linked {
    std::string sid;
    std::string state = "exited";
    std::uint64_t ended = 100;
    std::optional<std::string> from{};
    std::optional<std::string> in{};
    bool pinned = false;
    bool pruned = false;
};

Index linked(const std::vector<Linked>& rows) {
    Index index;
    for (const auto& r : rows) {
        auto entry = row(r.sid, r.state, r.ended);
        // The two directions are stored differently: the link back is an object that carries the
        // sid among other keys, the link forward is the plain sid.
        if (r.from) entry.continued_from = nlohmann::ordered_json{{"sid", *r.from}, {"memory", "m"}};
        entry.continued_in = r.in;
        entry.pinned = r.pinned;
        entry.journal_pruned = r.pruned;
        index.sessions.push_back(std::move(entry));
    }
    return index;
}

TEST(ConversationThreads, ComeInTheOrderOfTheirFirstRowDepthFirst) {
    struct Case {
        std::string_view name;
        std::vector<Linked> rows;
        // Threads are lists of positions in sessions, not of sids, since a sid can occur twice.
        std::vector<std::vector<std::size_t>> threads;
    };
    // A link recorded on one side is enough to join two rows, and one recorded on both sides
    // doesn't list a row twice. In the third case rows 1 and 2 both continue row 0; they are
    // pushed in that order and the last is taken first, giving 0, 2, 1. In the last case "b" joins
    // row 1, the later "a", so row 0 is left as a thread of its own.
    const Case cases[] = {
        {"linked both ways", {{.sid = "a", .in = "b"}, {.sid = "b", .from = "a"}}, {{0, 1}}},
        {"led by whichever comes first", {{.sid = "b", .from = "a"}, {.sid = "a", .in = "b"}}, {{0, 1}}},
        {"the last pushed is taken first", {{.sid = "a"}, {.sid = "b", .from = "a"}, {.sid = "c", .from = "a"}},
         {{0, 2, 1}}},
        {"two threads",
         {{.sid = "a"}, {.sid = "b"}, {.sid = "c", .from = "a"}, {.sid = "d", .from = "c"}},
         {{0, 2, 3}, {1}}},
        {"a link out of the index", {{.sid = "a", .from = "gone"}, {.sid = "b", .in = "gone"}}, {{0}, {1}}},
        {"a link names the last row of its sid", {{.sid = "a"}, {.sid = "a"}, {.sid = "b", .from = "a"}}, {{0}, {1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linked(c.rows).threads(), c.threads);
    }
}

TEST(ConversationThreads, PrunableTranscriptsAreThoseOfWholeIdleThreads) {
    // With these numbers the default end of 100 is 900 ago and old enough, while an end of 600 is
    // only 400 ago and too recent.
    constexpr std::uint64_t now = 1'000, age = 500;
    struct Case {
        std::string_view name;
        std::vector<Linked> rows;
        std::set<std::string> live;
        std::set<std::string> held;
        std::vector<std::string> prunable;
    };
    // One row that blocks keeps the transcripts of its whole thread. In the second case "a" is
    // finished and old, but "b" still waits, so neither is listed, even though "b" carries an old
    // end as well.
    const Case cases[] = {
        {"an idle chain", {{.sid = "a", .in = "b"}, {.sid = "b", .from = "a"}}, {}, {}, {"a", "b"}},
        {"its newest row still waits", {{.sid = "a", .in = "b"}, {.sid = "b", .state = "waiting", .from = "a"}}, {}, {},
         {}},
        {"held by durable work", {{.sid = "a", .in = "b"}, {.sid = "b", .from = "a"}}, {}, {"a"}, {}},
        {"live", {{.sid = "a"}}, {"a"}, {}, {}},
        {"pinned", {{.sid = "a", .pinned = true}}, {}, {}, {}},
        {"ended too recently", {{.sid = "a", .ended = 600}}, {}, {}, {}},
        {"pruned rows count but are not listed", {{.sid = "a", .in = "b", .pruned = true}, {.sid = "b", .from = "a"}},
         {}, {}, {"b"}},
        {"all pruned", {{.sid = "a", .pruned = true}}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = linked(c.rows);
        EXPECT_THAT(index.prunable_journals(now, age, c.live, c.held), ElementsAreArray(c.prunable));
        // Compares with a freshly built index to show that the query only reports: it doesn't mark
        // the listed rows as pruned.
        EXPECT_EQ(index, linked(c.rows));
    }
    // The age is greater than the time now. Unsigned, 10 - 11 wraps round to a huge limit that an
    // end of 1 would fall below, so the row would wrongly count as old; it ended 9 ago, which is
    // less than 11.
    EXPECT_TRUE(linked({{.sid = "a", .ended = 1}}).prunable_journals(10, 11, {}, {}).empty());
}

// Runs the probe as a child, so that SIGKILL ends that process and not the test itself. The folder
// always goes first, followed by the operation and its arguments.
support::RunResult probe(const support::TempDir& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{support::built(CORVANE_JOURNAL_PROBE), dir.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(support::ChildOptions{.argv = argv});
}

// Goes through replay_file rather than the raw text, so a line that can't be read back doesn't
// show up in the result.
std::vector<std::uint64_t> numbers(const support::TempDir& dir) {
    std::vector<std::uint64_t> out;
    for (const auto& line : replay_file(journal_path(dir.path(), "s1"), 0)) out.push_back(line.seq);
    return out;
}

TEST(JournalCrashPoints, AKilledSaveOrAppendLosesNothingFinished) {
    for (const std::string step : {"write", "fsync", "rename", "flush_folder"}) {
        for (const std::string when : {"before", "after"}) {
            SCOPED_TRACE(step + " " + when);
            support::TempDir dir;
            // Without a step the probe arms no kill, so this save completes and gives the later
            // one an older index to replace.
            ASSERT_EQ(probe(dir, {"row", "s1", "running"}).out, "ok\n");
            // Each append is a process of its own and remembers nothing of the one before, so the
            // numbers 1, 2, 3 have to be carried on from the transcript.
            for (int i = 0; i < 3; ++i) ASSERT_EQ(probe(dir, {"line", "s1"}).out, "ok\n");

            const auto killed = probe(dir, {"row", "s1", "exited", step, when});
            EXPECT_EQ(killed.exit_code, -1);
            // The rename is the point where the new index takes effect. Killed at write, at fsync
            // or before the rename, the probe leaves the old row, running; killed after the rename
            // or around the folder flush, it leaves the new one, exited.
            const bool on_disk = step == "flush_folder" || (step == "rename" && when == "after");
            auto [index, status] = Index::load_status(index_file(dir));
            // Loaded rather than restored: at every step the index file itself is whole, old or
            // new, and the backup isn't needed.
            EXPECT_EQ(status, IndexLoad::loaded);
            ASSERT_EQ(index.sessions.size(), 1U);
            EXPECT_EQ(index.sessions[0].state, on_disk ? session::State::exited : session::State::running);
            EXPECT_THAT(numbers(dir), ElementsAre(1, 2, 3));

            // A line cut short: skipped, and the next line stands alone.
            EXPECT_EQ(probe(dir, {"line", "s1", "torn"}).exit_code, -1);
            EXPECT_THAT(numbers(dir), ElementsAre(1, 2, 3));
            ASSERT_EQ(probe(dir, {"line", "s1"}).out, "ok\n");
            // The cut line uses up no number, so the next append gets 4 and not 5.
            EXPECT_THAT(numbers(dir), ElementsAre(1, 2, 3, 4));
            const auto lines = support::read_lines(journal_path(dir.path(), "s1"));
            // The raw file has the three whole lines, the cut one and the new one. Had the new
            // line been joined to the cut one, there would be four, and number 4 would be lost
            // with the fragment.
            ASSERT_EQ(lines.size(), 5U);
            EXPECT_TRUE(lines[4].starts_with(R"({"seq":4,"at":)")) << lines[4];
        }
    }
}

}  // namespace
}  // namespace corvane::agents::journal
