/*
 * Picks the text a new session starts from and, when a refresh's successor has already ended,
 * carries that refresh's open inputs over. The first path copies the index rows, then works under
 * the store lock: it looks up a saved checkpoint, replays the transcript and joins the two within
 * character limits. The second path changes a store its caller has already locked, in two steps:
 * promotion, then phase.
 */
#include "agents/recovery/checkpoint/checkpoint.h"

#include <algorithm>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/transcript.h"

namespace corvane::agents::recovery {

namespace {

// The first `limit` characters (Unicode scalar values), never a split one.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // UTF-8 continuation bytes are not counted, so the cut falls just before the first byte of
        // the character that exceeds the limit. With "aéb" and limit 2, the count is already 2
        // when "b" is reached at byte 3, so the three bytes of "aé" are returned.
        if ((static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) continue;
        if (characters == limit) return text.substr(0, at);
        ++characters;
    }
    return text;
}

std::optional<std::string> saved_checkpoint(const std::vector<refresh_store::Operation>& operations,
                                            const std::vector<journal::IndexEntry>& rows, std::string_view sid) {
    // Operations that name the sid as target are all tried before those that name it as source,
    // and in each pass the last match in the list wins. The index row's own copy is the last
    // resort.
    for (const auto side : {&refresh_store::Operation::target_sid, &refresh_store::Operation::source_sid}) {
        for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation)
            if ((*operation).*side == sid && operation->checkpoint) return operation->checkpoint;
    }
    const auto row = std::ranges::find(rows, sid, &journal::IndexEntry::sid);
    if (row == rows.end()) return std::nullopt;
    const auto* kept = row->extra_field("handoff_checkpoint");
    if (kept == nullptr || !kept->is_string()) return std::nullopt;
    return kept->get<std::string>();
}

}  // namespace

std::string recovery_checkpoint(const std::vector<refresh_store::Operation>& operations,
                                const std::vector<journal::IndexEntry>& rows, const std::filesystem::path& data_dir,
                                std::string_view sid) {
    auto handoff = journal::handoff_context(data_dir, sid);
    const auto checkpoint = saved_checkpoint(operations, rows, sid);
    if (!checkpoint) return handoff;
    const auto lines = journal::replay_session(data_dir, sid, 0);
    const bool admitted =
        std::ranges::any_of(lines, [](const journal::JournalLine& line) { return line.kind == "admitted_prompt"; });
    if (!admitted) return std::string{first_characters(*checkpoint, checkpoint_alone_limit)};
    // The two limits, 24,000 and 12,000, add up to the 36,000 a checkpoint gets on its own; the
    // heading between them comes on top.
    std::string out{first_characters(*checkpoint, checkpoint_limit)};
    out += "\n\nSuccessor conversation evidence:\n";
    out += first_characters(handoff, evidence_limit);
    return out;
}

std::string checkpoint_context(AgentsState& state, SessionsState& sessions, context_refresh::RefreshState& refresh,
                               std::string_view sid) {
    // The rows are copied out so that the index lock is released before the store lock is taken.
    // The transcript reads then run under the store lock.
    const auto rows = sessions.index.with([](const journal::Index& index) { return index.sessions; });
    return refresh.with_store([&](const refresh_store::Store& store) {
        return recovery_checkpoint(store.data().operations, rows, state.data_dir(), sid);
    });
}

std::expected<bool, std::string> bridge_committed_context(refresh_store::Store& store,
                                                         const std::vector<journal::IndexEntry>& rows,
                                                         const refresh_store::Operation& operation) {
    const auto successor = std::ranges::find(rows, operation.target_sid, &journal::IndexEntry::sid);
    if (successor == rows.end() || !session::is_final(successor->state)) return false;
    const auto related = store.related_inputs(operation);
    const bool open = std::ranges::any_of(related, [](const refresh_store::Input& input) {
        return input.state == refresh_store::InputState::queued ||
               input.state == refresh_store::InputState::uncertain ||
               input.state == refresh_store::InputState::dispatched ||
               input.state == refresh_store::InputState::awaiting_reply;
    });
    if (!open) return false;
    // Promotion comes first: if it fails, the phase stays as it was, and the operation is not
    // marked complete while its inputs are still open.
    if (auto promoted = store.promote(operation); !promoted) return std::unexpected(std::move(promoted.error()));
    // A failed phase edit leaves the promotion in place.
    if (auto completed = store.update(
            operation.operation, [](refresh_store::Operation& saved) { saved.phase = refresh_store::Phase::complete; });
        !completed)
        return std::unexpected(std::move(completed.error()));
    return true;
}

}  // namespace corvane::agents::recovery
