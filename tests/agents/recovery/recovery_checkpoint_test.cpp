// Hand-off checkpoints: which saved text a new session starts from, and the
// carrying over of a committed refresh's inputs.

#include "agents/recovery/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/queue/refresh_store/refresh_store_test_support.h"
#include "support/core.h"

namespace corvane::agents::recovery {
namespace {

using Json = nlohmann::ordered_json;
using refresh_store::Operation;
namespace t = refresh_store::testing;

// Builds a promoted operation that hands source over to target. A nullopt checkpoint gives an
// operation that names its sessions but saved no text, which the lookup has to pass over.
Operation operation(std::string id, std::string source, std::string target, std::optional<std::string> checkpoint) {
    Operation op;
    op.operation = std::move(id);
    op.source_sid = std::move(source);
    op.target_sid = std::move(target);
    op.group = 1;
    op.agent = 2;
    op.source = t::provenance();
    op.binding = nullptr;
    op.phase = refresh_store::Phase::promoted;
    op.checkpoint = std::move(checkpoint);
    return op;
}

// The default state is an ended one. The bridge test passes "running" or "failed" instead, since
// there the state decides the outcome.
journal::IndexEntry row(std::string sid, std::string state = "exited") {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "codex";
    entry.cwd = "/w";
    entry.anchor = Json::object();
    entry.state = session::state_of(state);
    return entry;
}

// Counts pieces, not bytes: in UTF-8, repeat("é", 3) is three characters but six bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(HandoffCheckpoint, TheNewestSavedCheckpointWinsOverTheTranscript) {
    support::TempDir dir;
    const auto handoff = journal::handoff_context(dir.path(), "s");
    // None saved: the transcript's hand-off text.
    EXPECT_EQ(recovery_checkpoint({}, {}, dir.path(), "s"), handoff);

    // Session s is the source of o1 and the target of the other three. The newest, o4, has no
    // text, so the expected answer falls back to o3.
    const std::vector ops{operation("o1", "s", "x", "from source"), operation("o2", "y", "s", "older target"),
                          operation("o3", "z", "s", "newer target"), operation("o4", "q", "s", std::nullopt)};
    EXPECT_EQ(recovery_checkpoint(ops, {}, dir.path(), "s"), "newer target");
    // With o1 alone, s appears only as the source, and that operation's text still counts for it.
    EXPECT_EQ(recovery_checkpoint({ops[0]}, {}, dir.path(), "s"), "from source");

    // Only the first row counts, and only a string.
    auto numbered = row("s");
    numbered.set_extra("handoff_checkpoint", 5);
    auto later = row("s");
    later.set_extra("handoff_checkpoint", "later");
    EXPECT_EQ(recovery_checkpoint({}, {numbered, later}, dir.path(), "s"), handoff);
    EXPECT_EQ(recovery_checkpoint({}, {later, numbered}, dir.path(), "s"), "later");
}

TEST(HandoffCheckpoint, IsCutByCharactersAndWidenedOnceTheConversationAdmittedPrompts) {
    support::TempDir dir;
    // These 50,000 characters take 100,000 bytes. A cut at 36,000 bytes would leave only 18,000
    // characters, so the expected value tells the two ways of cutting apart.
    const auto long_checkpoint = repeat("é", 50'000);
    const std::vector ops{operation("o1", "x", "s", long_checkpoint)};
    EXPECT_EQ(recovery_checkpoint(ops, {}, dir.path(), "s"), repeat("é", 36'000));

    auto journal = journal::Journal::open(dir.path(), "s");
    ASSERT_TRUE(journal);
    // This admitted prompt is what changes the result: the checkpoint's share drops from 36,000 to
    // 24,000 characters, and up to 12,000 characters of the session's own hand-off text follow it.
    ASSERT_TRUE(journal->append(journal::JournalLine{.seq = 1, .at = 1, .kind = "admitted_prompt", .payload = "go"}));
    // Twenty lines of 1,000 characters, seq 2 to 21, make the hand-off text longer than the 12,000
    // that are kept.
    for (std::uint64_t seq = 2; seq < 22; ++seq)
        ASSERT_TRUE(journal->append(
            journal::JournalLine{.seq = seq, .at = 1, .kind = "turn_end", .payload = std::string(1'000, 'y')}));
    const auto handoff = journal::handoff_context(dir.path(), "s");
    // With a shorter text, substr would return all of it and the cut would go untested.
    ASSERT_GT(handoff.size(), 12'000U);
    // The hand-off text is ASCII here: its first 12,000 characters are bytes.
    const auto evidence = handoff.substr(0, 12'000);
    EXPECT_EQ(recovery_checkpoint(ops, {}, dir.path(), "s"),
              repeat("é", 24'000) + "\n\nSuccessor conversation evidence:\n" + evidence);
}

TEST(HandoffCheckpoint, ACommittedRefreshCarriesItsOpenInputsToAnEndedSuccessor) {
    support::TempDir dir;
    auto store = refresh_store::Store::load(dir / "agents" / "context_refresh.json");
    auto op = operation("o1", "s1", "s2", std::nullopt);
    op.phase = refresh_store::Phase::promoted;
    ASSERT_TRUE(store.commit([&](refresh_store::Data& data) { data.operations.push_back(op); }));
    ASSERT_TRUE(store.accept("s1", t::provenance(), t::text("hi"), t::request(7, "a1")));

    // A successor still live, or one whose inputs are all settled: nothing.
    EXPECT_EQ(bridge_committed_context(store, {row("s2", "running")}, op), false);
    // An index with no row for s2 gives the same answer as a live one.
    EXPECT_EQ(bridge_committed_context(store, {}, op), false);
    // Settling happens on a copy, so the original store keeps its open input for the last case.
    auto settled = store;
    ASSERT_TRUE(settled.edit_input(t::provenance(), t::request(7, "a1"), [](refresh_store::Input& input) {
        input.state = refresh_store::InputState::completed;
    }));
    // The snapshot shows that a false answer also means the store was left as it was.
    const auto untouched = settled.data();
    EXPECT_EQ(bridge_committed_context(settled, {row("s2")}, op), false);
    EXPECT_EQ(settled.data(), untouched);

    // "failed" counts as ended too. The bridge then does both halves: the operation goes from
    // promoted to complete, and the input accepted on s1 is now held by s2.
    EXPECT_EQ(bridge_committed_context(store, {row("s2", "failed")}, op), true);
    ASSERT_EQ(store.data().operations.size(), 1U);
    EXPECT_EQ(store.data().operations[0].phase, refresh_store::Phase::complete);
    EXPECT_EQ(store.data().inputs[0].holder(), "s2");
}

}  // namespace
}  // namespace corvane::agents::recovery
