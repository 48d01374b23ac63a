/*
 * Checks the single clean-up steps for transcripts, Codex rollouts and Gemini runtimes by calling
 * them directly on a temporary folder, with no app around them. Ages come from file times set by
 * hand and from the end times of index rows, both measured against a fixed clock passed to the
 * steps that need one. The steps are linked by what they leave or return: the load check writes a
 * hold file that stops orphan removal, and the protected Codex sessions are handed to the rollout
 * step. Results are checked both in the returned tally and on disk.
 */
#include <sys/time.h>

#include <gtest/gtest.h>

#include "agents/disk/housekeeping/journals.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::housekeeping {
namespace {

using journal::IndexLoad;
constexpr std::uint64_t hour = 3'600;
constexpr std::uint64_t day = 86'400;

// lutimes takes the access time first and the modification time second; both get the same value.
// Call it after the last write to the file, since writing sets the time anew.
void set_mtime(const std::filesystem::path& path, std::uint64_t when) {
    const struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// Start and end are equal and the state is exited, so the row's age depends on ended alone.
journal::IndexEntry row(std::string sid, std::uint64_t ended, std::string engine = "claude-agent") {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = std::move(engine);
    entry.state = session::State::exited;
    entry.started = ended;
    entry.ended = ended;
    return entry;
}

class Journals : public ::testing::Test {
protected:
    // The file name without .jsonl is the session id, which is what ties a transcript to its index
    // row.
    std::filesystem::path transcript(const std::string& sid, std::uint64_t modified, std::size_t bytes = 10) {
        const auto path = data / "agents/journals" / (sid + ".jsonl");
        support::write_file(path, std::string(bytes, 'j'));
        set_mtime(path, modified);
        return path;
    }
    support::TempDir data{"corvane-journals"};
    std::uint64_t now = 1'800'000'000;
};

TEST_F(Journals, AnIndexThatDidNotLoadHoldsOrphanCleanup) {
    // With no index and no transcripts there is nothing a lost index could have named, so no hold
    // is written. Once a transcript exists, the same call writes one.
    note_index_load(data.path(), IndexLoad::absent);
    EXPECT_FALSE(std::filesystem::exists(hold_path(data.path())));
    transcript("s1", now);
    note_index_load(data.path(), IndexLoad::absent);
    EXPECT_EQ(support::read_file(hold_path(data.path())), hold_text);
    EXPECT_EQ(hold_text.size(), 58u);
    // Ten days is far past the orphan limit and the index given is empty, so only the hold file
    // keeps s1. It is counted as kept.
    EXPECT_EQ(prune_orphans(data.path(), {}, {}, now + 10 * day, false), Tally{.kept = 1});
    EXPECT_TRUE(std::filesystem::exists(data / "agents/journals/s1.jsonl"));

    support::TempDir other{"corvane-journals"};
    support::write_file(other / "agents/index.json", "{broken");
    note_index_load(other.path(), IndexLoad::unreadable);
    EXPECT_EQ(support::read_file(other / "agents/index.json.unreadable"), "{broken");
    support::write_file(other / "agents/index.json", "{broken again");
    // The second bad index does not replace the copy saved from the first, so the earliest broken
    // content survives repeated failed loads.
    note_index_load(other.path(), IndexLoad::unreadable);
    EXPECT_EQ(support::read_file(other / "agents/index.json.unreadable"), "{broken");
    EXPECT_TRUE(std::filesystem::exists(hold_path(other.path())));

    support::TempDir restored{"corvane-journals"};
    // A restored index leads to a hold even in a folder without transcripts, unlike an absent one.
    note_index_load(restored.path(), IndexLoad::restored);
    EXPECT_TRUE(std::filesystem::exists(hold_path(restored.path())));
}

TEST_F(Journals, OrphansGoAfterTwoDaysUnlessQueued) {
    // 47 and 49 hours lie on either side of the two-day limit, so only the second is old enough to
    // go.
    transcript("young", now - 47 * hour);
    transcript("old", now - 49 * hour, 100);
    transcript("queued", now - 49 * hour);
    transcript("named", now - 49 * hour);
    // This name and the next are old and in no list, yet both files stay: their form alone rules
    // them out. They are not counted as kept either.
    transcript(".dot", now - 49 * hour);
    transcript("back\\slash", now - 49 * hour);
    journal::Index index;
    index.sessions.push_back(row("named", now - 49 * hour));
    // The dry run comes first because it must find the file still there. It returns the same tally
    // as the real run after it.
    EXPECT_EQ(prune_orphans(data.path(), index, {"queued"}, now, true), (Tally{.removed = 1, .bytes = 100}));
    EXPECT_EQ(prune_orphans(data.path(), index, {"queued"}, now, false), (Tally{.removed = 1, .bytes = 100}));
    EXPECT_FALSE(std::filesystem::exists(data / "agents/journals/old.jsonl"));
    for (const auto* kept : {"young", "queued", "named", ".dot", "back\\slash"})
        EXPECT_TRUE(std::filesystem::exists(data / "agents/journals" / (std::string{kept} + ".jsonl"))) << kept;

    Tally tally;
    // An id with a slash is refused and counted as failed, since it would lead to another folder.
    // A transcript that is already gone counts as removed with no bytes.
    EXPECT_FALSE(remove_journal(data.path(), "a/b", false, tally));
    EXPECT_TRUE(remove_journal(data.path(), "never-there", false, tally));
    EXPECT_EQ(tally, (Tally{.removed = 1, .failed = 1}));
}

TEST_F(Journals, FinishedThreadsLoseTranscriptsButAPinnedThreadKeepsThemAndItsRollouts) {
    journal::Index index;
    index.sessions.push_back(row("done", now - 31 * day));
    auto pinned = row("pinned", now - 31 * day, "codex");
    pinned.pinned = true;
    pinned.acp_session_id = "rollout-keep";
    index.sessions.push_back(pinned);
    auto old_codex = row("old-codex", now - 31 * day, "codex");
    old_codex.acp_session_id = "rollout-old";
    index.sessions.push_back(old_codex);
    transcript("done", now - 31 * day, 40);
    transcript("pinned", now - 31 * day);
    transcript("old-codex", now - 31 * day, 2);

    // The bytes are 40 + 2. The index is changed in place, so the caller's rows carry the pruned
    // mark afterwards; the pinned row is passed over and not counted.
    EXPECT_EQ(prune_transcripts(data.path(), index, {}, {}, now, false), (Tally{.removed = 2, .bytes = 42}));
    EXPECT_TRUE(index.sessions[0].journal_pruned);
    EXPECT_FALSE(index.sessions[1].journal_pruned);
    EXPECT_TRUE(std::filesystem::exists(data / "agents/journals/pinned.jsonl"));

    // Only the pinned row's session id is returned. The other codex row has an id too, but nothing
    // protects it.
    const auto kept = protected_codex_sessions(index, {}, {});
    EXPECT_EQ(kept, std::set<std::string>{"rollout-keep"});
    const auto profiles = data / "agents/profiles";
    const auto rollout = [&](const std::string& account, const std::string& name, std::uint64_t when) {
        const auto path = profiles / "codex" / account / "sessions/2025/01" / name;
        support::write_file(path, "r");
        set_mtime(path, when);
        return path;
    };
    // The session id is part of the file name, and that is how the protected set is matched to a
    // rollout.
    const auto protected_one = rollout("iso-1", "rollout-2025-rollout-keep.jsonl", now - 31 * day);
    const auto old_one = rollout("iso-1", "rollout-2025-rollout-old.jsonl", now - 31 * day);
    const auto fresh = rollout("iso-1", "rollout-new.jsonl", now - day);
    const auto adopted = rollout("adopted", "rollout-any.jsonl", now - 60 * day);
    // Four files, one removed: the old unprotected one. The protected one is counted as kept,
    // while the fresh one and the adopted account, named in the second argument, stay without
    // being counted.
    EXPECT_EQ(prune_codex_rollouts(profiles, {profiles / "codex/adopted"}, kept, now, false),
              (Tally{.removed = 1, .bytes = 1, .kept = 1}));
    EXPECT_FALSE(std::filesystem::exists(old_one));
    for (const auto& stays : {protected_one, fresh, adopted}) EXPECT_TRUE(std::filesystem::exists(stays)) << stays;
}

TEST_F(Journals, EveryGoogleRuntimeVersionGoes) {
    support::write_file(data / "adapters/gemini/1.0/a", "12345");
    support::write_file(data / "adapters/gemini/2.0/b", "1");
    support::write_file(data / "adapters/gemini/.partial/c", "1");
    support::write_file(data / "adapters/gemini/file", "1");
    // Both version folders count, 5 + 1 bytes, and the newest is not spared. The dot folder and
    // the plain file beside them are neither removed nor counted.
    EXPECT_EQ(prune_old_adapter_versions(data / "adapters", true), (Tally{.removed = 2, .bytes = 6}));
    EXPECT_EQ(prune_old_adapter_versions(data / "adapters", false), (Tally{.removed = 2, .bytes = 6}));
    EXPECT_FALSE(std::filesystem::exists(data / "adapters/gemini/2.0"));
    EXPECT_TRUE(std::filesystem::exists(data / "adapters/gemini/.partial"));
    EXPECT_EQ(prune_old_adapter_versions(data / "nowhere", false), Tally{});
}

}  // namespace
}  // namespace corvane::agents::housekeeping
