/*
 * Works out where a blocked session's work goes next and makes the move survive a restart.
 * signed_out_requeue checks whether an earlier account on the roster can take the work back, and
 * handoff_start combines the source's summary, its index row and one backup account into a start.
 * Once that backup exists, prepare_handoff_inputs links the two sessions through link_rows and
 * only then lets the refresh store pass the queued turns on. The order matters: a failed link
 * returns before the store is touched.
 */
#include "agents/commands/launch/handoff/handoff_start.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"

namespace corvane::agents::commands {

namespace {

// Opens `path` with `open`, flushes it with `flush` and closes it.
template <typename Open, typename Flush>
bool flushed(durable::FileOps& ops, Open open, Flush flush) {
    // A negative descriptor ends the call with nothing to close. Otherwise the descriptor is
    // closed whether or not the flush worked, and the result is the flush's alone.
    const int fd = open();
    if (fd < 0) return false;
    const bool done = flush(fd) == 0;
    static_cast<void>(ops.close(fd));
    return done;
}

// Under the index lock: the checkpoint on the backup's row, the link on the
// source's, and the saved file flushed with its folder.
std::expected<void, std::string> link_rows(SessionsState& state, const std::string& source_sid,
                                           const std::string& backup_sid, const std::string& checkpoint,
                                           durable::FileOps& ops) {
    // The lock is held through the save and both flushes, so no other change to the index can fall
    // between the copy and its return.
    return state.index.with([&](journal::Index& index) -> std::expected<void, std::string> {
        // The edits go to a copy. A missing row or a failed save therefore leaves the index in
        // memory as it was.
        journal::Index changed = index;
        // Returns a pointer into the copy's list, which stays valid because no row is added or
        // removed while it is in use.
        const auto row = [&](const std::string& sid) {
            const auto found = std::ranges::find_if(changed.sessions,
                                                    [&](const journal::IndexEntry& entry) { return entry.sid == sid; });
            return found == changed.sessions.end() ? nullptr : &*found;
        };
        auto* backup = row(backup_sid);
        if (backup == nullptr) return std::unexpected(std::string{backup_not_recorded});
        backup->set_extra("handoff_checkpoint", checkpoint);
        auto* source = row(source_sid);
        if (source == nullptr) return std::unexpected(std::string{source_not_recorded});
        // The source's row now names its successor: with source s1 and backup s2, s1 is marked as
        // continued in s2.
        source->continued_in = backup_sid;
        const auto path = state.index_path();
        if (auto saved = changed.save(path, ops); !saved) return std::unexpected(std::move(saved.error()));
        // The saved file is what the program reads now, flushed or not.
        index = std::move(changed);
        // A failure from here on is returned with the links already in the file and in memory. The
        // caller learns only that they may not survive a power loss.
        if (!flushed(ops, [&] { return ops.open(path, O_RDONLY | O_CLOEXEC, 0); }, [&](int fd) { return ops.fsync(fd); }))
            return std::unexpected(std::string{checkpoint_unflushed});
        // Flushing a file does not cover its entry in the directory, so the folder is flushed as
        // well. A bare file name has an empty parent path and is refused.
        const auto folder = path.parent_path();
        if (folder.empty()) return std::unexpected(std::string{checkpoint_folder_missing});
        if (!flushed(ops, [&] { return ops.open_dir(folder); }, [&](int fd) { return ops.fsync_dir(fd); }))
            return std::unexpected(std::string{checkpoint_folder_unflushed});
        return {};
    });
}

}  // namespace

std::optional<usage::AvailabilityBlock> signed_out_requeue(const usage::AvailabilityBlock& block,
                                                           const std::optional<profiles::AgentBinding>& binding,
                                                           const std::vector<engines::EngineReadiness>& rows,
                                                           std::string_view engine, std::string_view account) {
    // Without a binding there is no roster to search, and a block for another reason says nothing
    // about sign-in.
    if (block.reason != usage::AdmissionReason::signed_out || !binding) return std::nullopt;
    // The binding's own account comes first and the fallbacks follow in order, so a position in
    // this list is a rank.
    std::vector<std::pair<std::string, std::string>> roster{{binding->engine, binding->profile}};
    for (const auto& backup : binding->fallbacks) roster.emplace_back(backup.engine, backup.profile);
    const auto at = std::ranges::find_if(roster, [&](const auto& entry) {
        return entry.first == engine && entry.second == account;
    });
    // An account that is not on the roster has no rank, and the first one has nothing before it;
    // neither can go back.
    if (at == roster.end() || at == roster.begin()) return std::nullopt;
    for (auto entry = roster.begin(); entry != at; ++entry) {
        const auto word = supervisor::signed_in_state(rows, entry->first, entry->second);
        // With roster A, B, C and a session on C, A answering "no" and B answering "yes" returns
        // the block. If neither gives one of these two words, the loop ends and the result is
        // empty.
        if (word == "yes" || word == "not_required")
            return usage::AvailabilityBlock{.reason = usage::AdmissionReason::lookup_failed,
                                            .retry_at = std::nullopt,
                                            .detail = std::string{earlier_account_signed_in},
                                            .blocking_windows = {}};
    }
    return std::nullopt;
}

std::pair<StartRequest, StartSeed> handoff_start(const session::SessionSummary& summary,
                                                 const journal::IndexEntry& entry,
                                                 const profiles::FallbackAccount& account) {
    // Engine, profile, model and effort come from the backup account; place, anchor and workflow
    // come from the source.
    StartRequest request;
    request.automatic = true;
    request.ownership_epoch = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
    request.engine = account.engine;
    request.profile = account.profile;
    request.model = account.model;
    request.effort = account.effort;
    request.cwd = summary.cwd;
    request.anchor = summary.anchor;
    request.additional_dirs.assign(summary.additional_dirs.begin(), summary.additional_dirs.end());
    // Both labels are taken from the index row and not from the summary, which is why a hand-off
    // without a row cannot build a start.
    request.label = entry.label;
    request.workflow = summary.workflow;
    request.invocation = summary.invocation;

    StartSeed seed;
    seed.continue_from = session::ContinueFrom{.sid = summary.sid, .detail = std::string{handoff_memory}};
    seed.custom_label = entry.custom_label;
    seed.agent_provenance = summary.agent_provenance;
    seed.backup = account;
    seed.handoff = true;
    return {std::move(request), std::move(seed)};
}

std::expected<std::vector<session::QueuedInput>, std::string> prepare_handoff_inputs(
    SessionsState& sessions, context_refresh::RefreshState& refresh,
    const session::SessionSummary& summary, const std::string& backup_sid, std::vector<session::QueuedInput> unsent,
    const std::string& checkpoint, durable::FileOps& ops) {
    // The link comes first so that inputs are never handed to a backup the index does not connect
    // to the source.
    if (auto linked = link_rows(sessions, summary.sid, backup_sid, checkpoint, ops); !linked)
        return std::unexpected(std::move(linked.error()));
    // The store's hand-over needs the provenance and is used only for recovery version 1. Other
    // sessions get their inputs back unchanged, with the links already saved.
    if (!summary.agent_provenance || summary.recovery_version != 1) return unsent;
    std::vector<refresh_store::Turn> turns;
    turns.reserve(unsent.size());
    for (auto& input : unsent) {
        refresh_store::Turn turn;
        if (input.content.is_array()) turn.blocks.assign(input.content.begin(), input.content.end());
        turn.origin = std::move(input.origin);
        turns.push_back(std::move(turn));
    }
    // The index lock was released when link_rows returned, so the store is entered without it.
    auto handed = refresh.with_store([&](refresh_store::Store& store) {
        return store.handoff_queued(*summary.agent_provenance, backup_sid, std::move(turns));
    });
    if (!handed) return std::unexpected(std::move(handed.error()));
    // The backup runs what the store returned, not the list that was passed in. Its turns are
    // converted back one for one, in the same order.
    std::vector<session::QueuedInput> inputs;
    inputs.reserve(handed->size());
    for (auto& turn : *handed) {
        session::QueuedInput input;
        input.content = nlohmann::ordered_json(std::move(turn.blocks));
        input.origin = std::move(turn.origin);
        inputs.push_back(std::move(input));
    }
    return inputs;
}

}  // namespace corvane::agents::commands
