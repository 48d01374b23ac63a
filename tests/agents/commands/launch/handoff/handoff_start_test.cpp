// A blocked agent session handed over to its binding's backup accounts
// through the whole start pipeline of a real application: a fake grok
// program whose accounts run the scripted adapter, the platform's settings
// for every attempt, and what the supervisor and the platform hear.

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/handoff/handoff_run_fixture.h"
#include "agents/commands/launch/handoff/refresh_start.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Notes = support::RecordingStartNotes;
using usage::AdmissionReason;
using usage::AvailabilityBlock;

// Follows one hand-off past a refused backup to the next one, checking the source's row and
// journal, the refresh store's holders and the prompts the adapter received. The inputs have to be
// saved for the source before `hand_off` is called, and the test ends by waiting for the adapter
// processes to go.
TEST_F(HandoffRun, TheNextBackupWithCapacityTakesTheConversationAndItsUnsentInputsInOrder) {
    // Three starts are prepared for: the source, the first backup that quota refuses and the
    // second one that runs. Two grants are enough, for the source and the second backup, since a
    // refused backup does not get as far as a grant.
    settings(3, 2);
    auto from = source();
    ASSERT_TRUE(from);
    const std::string source_sid = from->sid;
    {
        // The inner scope releases the lock before `hand_off`, so that whatever reads the refused
        // accounts during the hand-off can take it.
        std::lock_guard lock{mutex};
        quota_refused.insert(backups[0].id);
    }
    // The source's saved inputs, not yet sent.
    const std::vector<session::QueuedInput> unsent{owner_input("in-1", "first queued"),
                                                   owner_input("in-2", "second queued")};
    const auto provenance = from->summary().agent_provenance;
    ASSERT_TRUE(provenance);
    auto& refresh = app->state<context_refresh::RefreshState>();
    for (const auto& input : unsent) {
        // Each input is accepted under the source's sid and in queue order. Without this receipt
        // the hand-off would end as in the next test, with the backup closed. The outer result
        // tells whether the store worked, the inner one whether it took the input.
        auto accepted = refresh.with_store([&](refresh_store::Store& store) {
            return store.accept(source_sid, *provenance, {input.content.begin(), input.content.end()}, input.origin);
        });
        ASSERT_TRUE(accepted) << (accepted ? "" : accepted.error());
        ASSERT_TRUE(*accepted);
    }
    // Counted before the hand-off, because the start of the source may have sent reports of its
    // own; the check below needs at least one more than this.
    const auto reports = bodies_to("/api/corvane/desktop/session/report").size();

    hand_off(from, unsent, source_block());

    // The source ended exited with the block's detail, revoked and reported.
    EXPECT_EQ(from->state(), session::State::exited);
    EXPECT_EQ(from->summary().detail, "out of quota");
    EXPECT_THAT(doubles.grants.revoked, ::testing::Contains(source_sid));
    EXPECT_GT(bodies_to("/api/corvane/desktop/session/report").size(), reports);

    // The second backup runs, linked from the source with the checkpoint.
    const auto linked = row(source_sid);
    ASSERT_TRUE(linked && linked->continued_in);
    auto backup = live_session(*linked->continued_in);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->summary().profile, backups[1].id);
    const auto backup_row = row(backup->sid);
    ASSERT_TRUE(backup_row);
    // The same checkpoint text has to be found twice: in the backup's row here, and in the
    // `handoff_context` line of the source's journal below.
    const auto* checkpoint = backup_row->extra_field("handoff_checkpoint");
    ASSERT_TRUE(checkpoint != nullptr && checkpoint->is_string());
    const auto lines = journal::replay_file(journal::journal_path(home / "data", source_sid), 0);
    const auto context = std::ranges::find(lines, std::string{"handoff_context"}, &journal::JournalLine::kind);
    ASSERT_NE(context, lines.end());
    EXPECT_EQ(context->payload.at("text"), *checkpoint);
    EXPECT_EQ(context->payload.at("unsent"), 2);
    // The holders are copied out while the store is held. Exactly two entries, both with the
    // backup's sid, show that the inputs moved: a copy left behind for the source would make the
    // list longer.
    const auto holders = refresh.with_store([](const refresh_store::Store& store) {
        std::vector<std::string> out;
        for (const auto& input : store.data().inputs) out.push_back(input.holder());
        return out;
    });
    EXPECT_EQ(holders, (std::vector<std::string>{backup->sid, backup->sid}));

    // The inputs run there, in the order they had.
    ASSERT_TRUE(support::wait_until([&] { return prompts().size() >= 2; }, std::chrono::seconds(60)));
    // The wait above is satisfied by two prompts or more, so the exact count is what catches an
    // input that was sent twice by then.
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(sent[0], ::testing::HasSubstr("first queued"));
    EXPECT_THAT(sent[1], ::testing::HasSubstr("second queued"));
    // The first backup was refused, yet no refusal of the hand-off is noted: one backup's refusal
    // does not count while a later one takes the conversation.
    EXPECT_TRUE(std::ranges::none_of(start_notes.notes, [](const Notes::Note& note) {
        return std::holds_alternative<Notes::HandoffRefusal>(note);
    }));
    close(backup);
    EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
}

// Here the backup does start, and the hand-off fails one step later, when the queue is asked to
// move inputs that have no receipt.
TEST_F(HandoffRun, ABackupThatCannotTakeTheInputsClosesAndThePlatformStillHearsOfThem) {
    settings(2, 2);
    auto from = source();
    ASSERT_TRUE(from);
    const std::string source_sid = from->sid;

    // Never saved for the source: the queue cannot hand them over.
    hand_off(from, {request_input(11, "a1"), owner_input("in-1", "mine")}, source_block());

    const std::string refusal = "The handed input has no durable acceptance receipt.";
    // The link to the backup stays in the source's row although the backup is closed, and the
    // row's detail now holds the queue's refusal in place of the block's text.
    const auto linked = row(source_sid);
    ASSERT_TRUE(linked && linked->continued_in);
    EXPECT_EQ(linked->detail, refusal);
    const std::string backup_sid = *linked->continued_in;
    EXPECT_TRUE(support::wait_until([&] {
        const auto ended = row(backup_sid);
        return ended && ended->state == session::State::exited;
    }));
    const auto notices = bodies_to("/api/corvane/desktop/agent/failed");
    // Two inputs were lost but one notice is expected: request 11 came from the platform, which
    // hears of it with its attempt, while the owner's input has no request to name.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].at("request"), 11);
    EXPECT_EQ(notices[0].at("attempt"), "a1");
    EXPECT_TRUE(prompts().empty());
    EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
}

// A replacement that did not start with the selection prepared for it is
// refused, and is left running for the refresh that asked to deal with.
TEST_F(HandoffRun, AReplacementWithAnotherSelectionIsRefusedAndLeftRunning) {
    settings(2, 2);
    auto from = source();
    ASSERT_NE(from, nullptr);
    auto summary = from->summary();
    close(from);
    // Changed in the copied summary after the source is closed, so the replacement starts normally
    // and then reports a selection that differs from this one.
    summary.runtime_selection = Json{{"model_type", "prepared-elsewhere"}};
    auto& state = app->state<SessionsState>();
    auto permit = state.reservations->acquire(summary.anchor, std::nullopt, state.sessions);
    ASSERT_TRUE(permit);
    auto refused = support::run_task(app->state<rt::Runtime>(),
                                     prepare_refresh(context_refresh::Launch{}, *app, summary, *permit),
                                     std::chrono::seconds(90));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refresh_selection_changed);
    // A refresh's replacement waits among the staged sessions until it is
    // promoted.
    const auto replacements = [&] {
        std::vector<std::shared_ptr<session::Session>> out;
        for (const auto& [sid, session] : app->state<context_refresh::RefreshState>().held())
            if (sid != summary.sid) out.push_back(session);
        return out;
    }();
    ASSERT_EQ(replacements.size(), 1U);
    EXPECT_FALSE(session::is_final(replacements.front()->state()));
    // No refresh stands behind this direct call, so the test has to close the running replacement
    // itself.
    close(replacements.front());
}

TEST_F(HandoffRun, WhenEveryBackupIsRefusedEachUnsentRequestHearsTheFirstBackupsBlock) {
    // Three starts again, but a single grant for the source, as both backups are refused.
    settings(3, 1);
    auto from = source();
    ASSERT_TRUE(from);
    const std::string source_sid = from->sid;
    {
        std::lock_guard lock{mutex};
        quota_refused.insert(backups[0].id);
        quota_refused.insert(backups[1].id);
    }

    hand_off(from, {request_input(11, "a1"), owner_input("in-1", "mine"), request_input(12, "a2")}, source_block());

    EXPECT_EQ(from->state(), session::State::exited);
    const auto notices = bodies_to("/api/corvane/desktop/agent/failed");
    // The owner's input stands between the two requests and yields no notice; the requests keep
    // their order, 11 before 12.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].at("request"), 11);
    EXPECT_EQ(notices[0].at("attempt"), "a1");
    EXPECT_EQ(notices[1].at("request"), 12);
    for (const auto& notice : notices) {
        EXPECT_EQ(notice.at("reason"), "quota");
        EXPECT_EQ(notice.at("retry_at"), 900);
    }
    // The supervisor's note has to carry the same retry time, 900, as the platform's notices.
    const auto refused = std::ranges::find_if(start_notes.notes, [](const Notes::Note& note) {
        return std::holds_alternative<Notes::HandoffRefusal>(note);
    });
    ASSERT_NE(refused, start_notes.notes.end());
    EXPECT_EQ(std::get<Notes::HandoffRefusal>(*refused).block.retry_at, 900);
    const auto linked = row(source_sid);
    ASSERT_TRUE(linked);
    // No backup took the conversation, so the source's row has no link, unlike after a backup that
    // started and then closed.
    EXPECT_FALSE(linked->continued_in);
    EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
}

}  // namespace
}  // namespace corvane::agents::commands
