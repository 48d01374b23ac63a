// Outcomes of finished turns through the sink: results and owner
// completions, kept and retried when the sink cannot save them, with the
// queue held meanwhile so nothing runs on top of an unsaved outcome.

#include <iterator>
#include <utility>

#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"

namespace corvane::agents::session {

namespace {

constexpr std::string_view unsaved_message =
    "The completed result could not be saved. Queued input is held for recovery.";

}  // namespace

void Session::persist_result(const TurnOrigin& origin, const std::optional<ReplyFact>& reply) {
    // The sink's failure text is not kept: the retry repeats the same call.
    if (!sink->input_result(summary(), origin, reply, true)) return;
    inner.with([&](Inner& in) {
        in.hold_requested = true;
        in.unsaved_results.push_back(
            PendingResult{.origin = origin, .result = reply, .final = true, .completion = std::nullopt});
        in.detail = scrubbed(unsaved_message);
    });
}

void Session::persist_owner_completion(const TurnOrigin& origin, OwnerCompletion completion) {
    if (!sink->owner_completion(origin, completion)) return;
    inner.with([&](Inner& in) {
        in.hold_requested = true;
        in.queue_hold = true;
        in.unsaved_results.push_back(
            PendingResult{.origin = origin, .result = std::nullopt, .final = true, .completion = std::move(completion)});
        in.detail = scrubbed(unsaved_message);
    });
}

bool Session::retry_unsaved_results(const std::shared_ptr<Session>& session) {
    auto taken = session->inner.with([](Inner& in) { return std::exchange(in.unsaved_results, {}); });
    if (taken.empty()) return true;

    const auto summary = session->summary();
    std::vector<PendingResult> kept;
    for (auto& entry : taken) {
        const auto failed = entry.completion ? session->sink->owner_completion(entry.origin, *entry.completion)
                                             : session->sink->input_result(summary, entry.origin, entry.result, true);
        if (failed) kept.push_back(std::move(entry));
    }

    enum class After { kept, held, released };
    const auto after = session->inner.with([&](Inner& in) {
        // Outcomes that failed while the retry ran stay behind the older ones.
        kept.insert(kept.end(), std::make_move_iterator(in.unsaved_results.begin()),
                    std::make_move_iterator(in.unsaved_results.end()));
        in.unsaved_results = std::move(kept);
        if (!in.unsaved_results.empty()) return After::kept;
        if (in.detail == unsaved_message) in.detail.reset();
        if (in.recovery_required || in.cancel_latch) return After::held;
        return After::released;
    });
    if (after != After::released) return false;
    release_refresh(session);
    session->sink->changed(session->summary());
    return true;
}

}  // namespace corvane::agents::session
