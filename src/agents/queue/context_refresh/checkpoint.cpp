// The final checkpoint of a source conversation, the hand-off context after
// a restart, and inbox deliveries held for a successor.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/checkpoint/checkpoint.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/recovery/journal/transcript.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/blocking_call.h"

namespace corvane::agents::context_refresh {

namespace {

using refresh_store::Operation;
using refresh_store::Store;

// The transcript's bytes reach the disk before they count as evidence.
bool flush_transcript(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    rt::note_blocking("fsync");
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

std::vector<session::Json> blocks_of(const nlohmann::ordered_json& content) {
    if (content.is_array()) return {content.begin(), content.end()};
    return {content};
}

}  // namespace

std::expected<void, std::string> checkpoint(framework::App& app, const Operation& operation,
                                            const SessionPtr& source) {
    auto& state = app.state<AgentsState>();
    const auto summary_seq = source->summary().seq;
    const auto path = journal::journal_path(state.data_dir(), operation.source_sid);
    if (!flush_transcript(path)) return std::unexpected(std::string{journal_not_flushed});
    const auto lines = journal::replay_file(path, 0);
    if (lines.empty()) return std::unexpected(std::string{journal_no_evidence});
    std::set<std::uint64_t> seqs;
    for (const auto& line : lines) seqs.insert(line.seq);
    const auto highest = *seqs.rbegin();
    if (highest < summary_seq) return std::unexpected(std::string{journal_missing_evidence});
    for (std::uint64_t seq = 1; seq <= summary_seq; ++seq)
        if (!seqs.contains(seq)) return std::unexpected(std::string{journal_missing_evidence});

    auto& refresh = app.state<RefreshState>();
    auto context = recovery::checkpoint_context(state, app.state<SessionsState>(), refresh, operation.source_sid);
    const auto queued = source->queued_refresh();
    // One hold of the lock for the inputs and the checkpoint, so no other
    // change lands between them.
    return refresh.with_store([&](Store& store) -> std::expected<void, std::string> {
        for (const auto& input : queued)
            if (auto saved = store.accept(operation.source_sid, operation.source, blocks_of(input.content),
                                          input.origin);
                !saved)
                return std::unexpected(std::move(saved.error()));
        return store.set_checkpoint(operation.operation, std::move(context), highest);
    });
}

std::optional<std::string> restart_checkpoint(const std::filesystem::path& data_dir, const Operation& operation) {
    if (!operation.checkpoint) return std::nullopt;
    const auto lines = journal::replay_file(journal::journal_path(data_dir, operation.target_sid), 0);
    const bool admitted =
        std::ranges::any_of(lines, [](const journal::JournalLine& line) { return line.kind == "admitted_prompt"; });
    if (!admitted) return operation.checkpoint;
    return *operation.checkpoint + "\n" + journal::handoff_context(data_dir, operation.target_sid);
}

std::expected<bool, std::string> hold_delivery(framework::App& app, const inbox::Deliverable& delivery) {
    auto& refresh = app.state<RefreshState>();
    const auto found = refresh.with_store([&](const Store& store) -> std::optional<Operation> {
        const auto& operations = store.data().operations;
        const auto newest = std::find_if(operations.rbegin(), operations.rend(), [&](const Operation& operation) {
            return operation.target_sid == delivery.sid && !operation.is_closed();
        });
        if (newest == operations.rend()) return std::nullopt;
        return *newest;
    });
    if (!found) return false;
    const auto context = app.state<auth::AuthState>().context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    const auto& source = found->source;
    if (context->api_base != source.origin || !context->user_id || *context->user_id != source.owner ||
        delivery.ownership_epoch != source.ownership_epoch || refresh.is_invalidated(found->operation))
        return std::unexpected(std::string{delivery_not_owned});
    const auto origin = delivery.origin();
    if (!origin) return std::unexpected(origin.error());
    const auto block = session::Json{{"type", "text"}, {"text", delivery.prompt}};

    // The live table is held to the end, so the successor cannot be promoted
    // between the look-up and the save.
    return app.state<SessionsState>().sessions.with([&](const auto& live) -> std::expected<bool, std::string> {
        SessionPtr session;
        if (const auto at = live.find(delivery.sid); at != live.end()) session = at->second;
        if (!session) session = session::staged_session(refresh.staged(), delivery.sid);
        if (session) return session->stage_refresh_input(session::Json::array({block}), *origin);
        auto saved = refresh.with_store(
            [&](Store& store) { return store.accept(delivery.sid, source, {block}, *origin); });
        if (!saved) return std::unexpected(std::move(saved.error()));
        return true;
    });
}

}  // namespace corvane::agents::context_refresh
