// Restart recovery's endings (settled, refused, parked, given up, concluded),
// the queue-health check, the classification of saved inputs at start-up and
// the recovery status of one session row.

#include "agents/recovery/restart/recovery.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/session/records/session.h"
#include "agents/runtime/state/values.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/recovery/checkpoint/checkpoint.h"
#include "agents/resources/runner/runner.h"
#include "agents/supervisor/ops.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/random_id.h"

namespace corvane::agents::recovery {

namespace {

constexpr std::string_view target = "corvane::agents::recovery";
// The detail of a recovery operation in which no input blocks; otherwise classify_reserved uses
// may_have_acted_text.
constexpr std::string_view preparing_text = "Recovering saved input that never reached the engine.";

// Exact match, case included. "app_update" and "resources" are absent because classify_reserved
// decides those itself: the first returns or ends inputs one by one, the second depends on the
// resource holds.
bool suppressing_word(std::string_view word) {
    static constexpr std::string_view words[] = {"auth",    "quit",     "owner",     "consent",
                                                 "retired", "sleeping", "elsewhere", "transferred"};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// 0 stands for an origin that carries no request; give_up only prints the number in its log line.
std::uint64_t request_of(const session::TurnOrigin& origin) {
    const auto* request = origin.request();
    return request != nullptr ? request->request : 0;
}

}  // namespace

// ---- Shared by the steps ----

bool left_to_recover(const refresh_store::Input& input) {
    return input.interrupted && !refresh_store::cancel_unreported(input) && refresh_store::is_open(input);
}

// A stop that is missing, not an object, or has no string "reason" gives nullopt, which matches
// none of the words classification tests, so such an entry is handled as a plain interruption.
std::optional<std::string> stop_word(const journal::IndexEntry& entry) {
    if (!entry.stop || !entry.stop->is_object()) return std::nullopt;
    const auto found = entry.stop->find("reason");
    if (found == entry.stop->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// ---- Settlements and refusals ----

bool suppressed(const journal::IndexEntry& entry) {
    const auto word = stop_word(entry);
    return word && suppressing_word(*word);
}

namespace {

// The input settled by `edit`, and the refusal the turn acknowledgement
// reports.
template <typename Edit>
TurnAckFailure settled_by(context_refresh::RefreshState& refresh, std::uint64_t request, std::string message,
                          Edit&& edit) {
    // The edit runs under the queue's lock and the log line comes after it is released. If the
    // edit fails, the store's sentence goes back as a plain failure, not a refusal, and nothing is
    // logged as settled.
    auto saved = refresh.with_store(std::forward<Edit>(edit));
    if (!saved) return TurnAckFailure{.message = std::move(saved.error())};
    log::warn(target, "agents: recovered input for request {} settled: {}", request, message);
    return TurnAckFailure::refusal(std::move(message));
}

}  // namespace

// With a sentence the input is settled as refused and that sentence is also what the turn reports.
// Without one the request counts as done: a "completed" receipt is recorded for it under the
// input's own session.
TurnAckFailure settle_over(context_refresh::RefreshState& refresh, const refresh_store::Input& input,
                           std::uint64_t request, const std::optional<std::string>& sentence) {
    std::string message =
        sentence ? *sentence : std::string{"The saved request already completed; it will not be repeated."};
    // `message` is moved away here, so the edit reads `sentence` instead. The explicit return type
    // is needed because the branches return different types, and a receipt's error has to be cut
    // down to its sentence.
    return settled_by(refresh, request, std::move(message), [&](refresh_store::Store& store) -> refresh_store::Result<> {
        if (sentence) return store.settle_refused(input.source, input.origin, *sentence, refresh_store::Owed::no);
        auto completed = store.receipt(input.source, input.origin, "completed", input.sid);
        if (!completed) return std::unexpected(std::move(completed.error().sentence));
        return {};
    });
}

// Kind is read before status, and the count matters only when neither has decided. A 409 is
// `ended` whatever the count, while a 404 falls through to it. A 503 that came as refused_status
// would be counted too: apart from 401, only the `unreachable` kind waits.
Refusal refusal_of(const recovery_wire::Error& error, std::uint32_t counted) {
    switch (error.kind) {
        case recovery_wire::unreachable: return Refusal::waits;
        case recovery_wire::not_owner: return Refusal::unowned;
        case recovery_wire::refused_status:
            if (error.status == 401) return Refusal::waits;
            if (error.status == 400 || error.status == 403 || error.status == 409 || error.status == 410)
                return Refusal::ended;
            break;
        default: break;
    }
    // `counted` excludes the answer in hand, hence the + 1: at two below the ceiling this answer
    // is merely counted, at one below it is the last.
    return counted + 1 >= refresh_store::reconcile_ceiling ? Refusal::exhausted : Refusal::counted;
}

// Turns the verdict on an error into a queue edit and an answer for the turn. `ended` and
// `exhausted` settle the input, `counted` raises its attempt count, and `waits` and `unowned`
// leave the queue untouched. The count comes from the caller's copy of the input, so a stale copy
// would delay the ceiling.
TurnAckFailure status_refused(context_refresh::RefreshState& refresh, const refresh_store::Input& input,
                              std::uint64_t request, const recovery_wire::Error& error) {
    switch (refusal_of(error, input.reconcile_attempts)) {
        case Refusal::ended:
            return settle_over(refresh, input, request,
                               fmt::format("Corvane refused the saved request's recovery ({}); it is never sent here.",
                                           error.status));
        case Refusal::counted:
            // The result of the note is dropped because the turn gets the same answer whether or
            // not the count was saved.
            refresh.with_store([&](refresh_store::Store& store) {
                static_cast<void>(store.note_reconcile_attempt(input.source, input.origin));
            });
            return reconcile_failure(error);
        case Refusal::exhausted:
            // Settled unconfirmed, not refused: no notice told the platform,
            // so the next offer of the request gets the notice of an
            // unconfirmed request.
            return settled_by(
                refresh, request,
                fmt::format("Corvane did not confirm the saved request after {} answers; it is never sent here.",
                            refresh_store::reconcile_ceiling),
                [&](refresh_store::Store& store) { return store.settle_unconfirmed(input.source, input.origin); });
        case Refusal::waits:
        case Refusal::unowned: return reconcile_failure(error);
    }
    // Each enumerator returns above; this gives the function a value on the path the compiler
    // still considers possible.
    return reconcile_failure(error);
}

// Words an error for the turn without touching the queue. The count passed is 0 because only
// `waits` is told apart here: that failure is marked uncounted, and the others are marked held, so
// nothing is sent while the request is unclear.
TurnAckFailure reconcile_failure(const recovery_wire::Error& error) {
    switch (refusal_of(error, 0)) {
        case Refusal::waits:
            return TurnAckFailure{.message = "Corvane is not answering the saved request's recovery; it will wait and "
                                             "retry. No prompt was sent.",
                                  .uncounted = true};
        case Refusal::ended:
        case Refusal::counted:
        case Refusal::exhausted:
        case Refusal::unowned: break;
    }
    // A 404 gets its own text because the person can act on it, by checking recovery support or
    // using Stop; other held errors get the general sentence below.
    if (error.kind == recovery_wire::refused_status && error.status == 404)
        return TurnAckFailure{.message = "Corvane could not confirm this saved request. Check API recovery support or "
                                         "Stop this recovery; no prompt was sent.",
                              .held = true};
    return TurnAckFailure{.message = "Confirming the saved request's exact transfer; no prompt was sent.", .held = true};
}

// The input is looked up again under the lock, since it may have been cancelled, settled or
// started since the caller decided to give up. The decision and its edit share one with_store
// call, so no other queue edit can slip between them.
void give_up(framework::App& app, const session::AgentProvenance& provenance, const session::TurnOrigin& origin) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    struct Outcome {
        std::string_view word;
        std::string sentence;
    };
    auto outcome = refresh.with_store([&](refresh_store::Store& store) -> std::optional<Outcome> {
        const auto input = store.input(provenance, origin);
        // Only an interrupted input that is still queued is given up. One that has left the queue
        // may have run, and an unreported cancel has its own settlement.
        if (!input || refresh_store::cancel_unreported(*input) || !input->interrupted ||
            input->state != refresh_store::InputState::queued)
            return std::nullopt;
        Outcome out;
        refresh_store::Result<> changed;
        // While the platform holds the request live it could still be transferred, so the input is
        // parked and kept; otherwise it is settled.
        if (input->held_live) {
            out = {"parked", "Corvane still held the saved request live after 30 minutes of refused transfers; it is "
                             "parked here and never sent."};
            changed = store.park(provenance, origin, out.sentence);
        } else {
            out = {"settled",
                   "The saved request's transfer was not confirmed in 30 minutes; it is settled here and never sent."};
            // Unconfirmed, like the reconcile ceiling's settle: the next
            // offer of the request gets its notice.
            changed = store.settle_unconfirmed(provenance, origin);
        }
        // A failed edit yields no outcome, so the log below never reports a park or settlement
        // that was not made.
        if (!changed) return std::nullopt;
        return out;
    });
    if (outcome)
        log::warn(target, "agents: recovered input for request {} {}: {}", request_of(origin), outcome->word,
                  outcome->sentence);
}

// The time is read from the queue's own clock before the lock is taken. The supervisor note and
// the session-list publication follow once the lock is released, so the published list can already
// show the parked operation.
void park(framework::App& app, const refresh_store::Operation& operation, const std::string& sentence) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    const auto now = context_refresh::unix_now(refresh.clock());
    refresh.with_store([&](refresh_store::Store& store) {
        static_cast<void>(store.park_operation(operation.operation, sentence, now));
    });
    supervisor::note_refusal_detail(app, operation.agent, sentence);
    emit_sessions(app);
}

// Inputs are checked before the sentence: while one is left to recover, the operation stays open
// even if a sentence was given. `nothing` covers both a missing sentence and a store that did not
// conclude the operation, so callers cannot tell these apart.
Concluded conclude(refresh_store::Store& store, const refresh_store::Operation& operation,
                   const std::optional<std::string>& sentence) {
    const auto related = store.related_inputs(operation);
    const bool open = std::any_of(related.begin(), related.end(), left_to_recover);
    if (open) return Concluded::open;
    if (!sentence) return Concluded::nothing;
    if (!store.conclude_cancelled(operation.operation, *sentence)) return Concluded::nothing;
    log::warn(target, "agents: recovery for {} ended: {}", operation.source_sid, *sentence);
    return Concluded::concluded;
}

// All conditions must hold: a different session, not draining, in a live state, on the same anchor
// and under the same provenance.
bool adoptable(const session::SessionSummary& live, bool draining, const session::SessionSummary& interrupted,
               const session::AgentProvenance& source) {
    using State = session::State;
    // The interrupted session cannot inherit from itself, and a draining one is on its way out.
    if (live.sid == interrupted.sid || draining) return false;
    if (live.state != State::starting && live.state != State::running && live.state != State::waiting) return false;
    // Every anchor kind compares all of its fields, which is what equality is.
    if (live.anchor != interrupted.anchor) return false;
    // A session without provenance never matches, so inputs do not pass to one whose owner is
    // unknown.
    return live.agent_provenance && *live.agent_provenance == source;
}

// ---- Classification ----

namespace {

// One recovery operation still to be written, with the inputs it covers as positions in the
// store's input list.
struct Prepared {
    std::vector<std::size_t> positions;
    refresh_store::Operation operation;
};

profiles::BindingKey key_of(const session::AgentProvenance& provenance, std::uint64_t group, std::uint64_t agent) {
    return {provenance.ownership_epoch, provenance.origin, provenance.owner, group, agent};
}

// The binding saved with a recovery operation, as JSON. A worker without a binding of its own
// borrows its parent's: the lookup uses the parent's epoch and agent id, and the result is rekeyed
// to the worker. Null means that no binding was found or that its text did not parse.
refresh_store::Json binding_json(const profiles::Profiles& accounts, const journal::IndexEntry& entry,
                                 const session::AgentProvenance& provenance, std::uint64_t group, std::uint64_t agent) {
    const auto key = key_of(provenance, group, agent);
    auto binding = accounts.effective_binding(key);
    if (!binding)
        if (const auto worker = worker_entry(entry))
            binding = accounts.rekeyed(key_of({worker->parent_epoch, provenance.origin, provenance.owner}, group,
                                              worker->parent),
                                       key);
    if (!binding) return nullptr;
    // The `false` turns exceptions off, so text that does not parse comes back as a discarded
    // value and becomes null instead of throwing out of classification.
    auto parsed = refresh_store::Json::parse(profiles::compact_text(*binding), nullptr, false);
    return parsed.is_discarded() ? refresh_store::Json(nullptr) : parsed;
}

// Recovery operations that never handed their inputs over and have none
// left to recover: each input settled since (its reply posted, its cancel
// settled). Nothing is repeated by ending them; left open, a parked one
// would keep its checkpoint and the session's records until its retry.
std::vector<std::string> spent_recoveries(const refresh_store::Store& store) {
    using refresh_store::Phase;
    // The ids are copied out so that the caller can conclude operations without changing the list
    // while walking it.
    std::vector<std::string> out;
    for (const auto& op : store.data().operations) {
        if (!op.recovery || (op.phase != Phase::preparing && op.phase != Phase::blocked)) continue;
        const auto related = store.related_inputs(op);
        // none_of is true for an empty list, so a recovery with no related inputs at all counts as
        // spent.
        if (std::none_of(related.begin(), related.end(), left_to_recover)) out.push_back(op.operation);
    }
    return out;
}

// True when the turn may already have acted, or when the request already carries recovery data.
// One such input is enough to start the whole operation as blocked.
bool blocking(const refresh_store::Input& in) {
    if (refresh_store::turn_in_doubt(in)) return true;
    const auto* request = in.origin.request();
    return request != nullptr && request->recovery.has_value();
}

}  // namespace

// Classification with no holds and no pending starts: no agent is passed over for a start under
// way, and a "resources" stop is treated as a plain interruption.
std::expected<void, std::string> classify(refresh_store::Store& store, const std::vector<journal::IndexEntry>& rows,
                                          const profiles::Profiles& accounts, const std::filesystem::path& data_dir) {
    return classify_reserved(store, rows, accounts, data_dir, nullptr, nullptr);
}

// Sorts the open inputs by the session that now answers for them and picks one outcome per
// session: leave alone, give back, end, or open a recovery operation. The loop only collects
// decisions and the store calls at the end apply them. Those calls use positions taken at the
// start, so an earlier one must not move the inputs a later one refers to.
std::expected<void, std::string> classify_reserved(refresh_store::Store& store,
                                                   const std::vector<journal::IndexEntry>& rows,
                                                   const profiles::Profiles& accounts,
                                                   const std::filesystem::path& data_dir,
                                                   const resources::runner::Holds* holds,
                                                   const PendingStarts* pending) {
    // An unhealthy queue stops the pass before anything is edited.
    if (auto sentence = health_sentence(store)) return std::unexpected(std::move(*sentence));
    // This comes before the operations are read below: a spent recovery left open would put its
    // sessions in `busy` and keep new interrupted inputs there from getting an operation.
    for (const auto& spent : spent_recoveries(store)) {
        if (auto ended = store.conclude_recovery(spent, false); !ended) return std::unexpected(std::move(ended.error()));
        log::info(target, "agents: recovery {} ended: its inputs have settled", spent);
    }
    const auto& data = store.data();
    Successors successors{data.operations};
    // Keyed by heir, not by the recorded holder. If inputs held by A and by B both lead to C, they
    // form one group, judged by C's index entry and covered by at most one new operation.
    std::map<std::string, std::vector<std::size_t>> by_heir;
    for (std::size_t at = 0; at < data.inputs.size(); ++at) {
        const auto& in = data.inputs[at];
        if (refresh_store::cancel_unreported(in) || !refresh_store::is_open(in)) continue;
        by_heir[successors.heir(in.holder())].push_back(at);
    }
    if (by_heir.empty()) return {};

    std::unordered_map<std::string, const journal::IndexEntry*> index;
    // Stores pointers into `rows`, which outlives the map. try_emplace keeps the first row when a
    // sid appears twice.
    for (const auto& row : rows) index.try_emplace(row.sid, &row);
    // Both ends of each operation not yet closed; such a session must not become the source of a
    // second one.
    refresh_store::Sids busy;
    for (const auto& op : data.operations) {
        if (op.is_closed()) continue;
        busy.insert(op.source_sid);
        busy.insert(op.target_sid);
    }

    // `true` ends the input, `false` gives it back.
    std::vector<std::pair<std::size_t, bool>> edits;  // (position, suppress)
    std::vector<std::pair<std::size_t, bool>> cut_off;  // turns an update exit's close ended
    std::vector<Prepared> prepared;
    for (const auto& [heir, positions] : by_heir) {
        const auto found = index.find(heir);
        if (found == index.end()) continue;
        const auto& entry = *found->second;
        // A session with no index row, or one not in a final state, is left as it is; its inputs
        // are not interrupted as far as the index shows.
        if (!session::is_final(entry.state)) continue;
        // `anchor` and `provenance` below point into this local, so it has to live for the whole
        // iteration.
        const auto summary = summary_from_entry(entry);
        const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
        if (!summary.agent_provenance || anchor == nullptr) continue;
        const auto& provenance = *summary.agent_provenance;
        // An agent with a start under way is skipped, so that its inputs are not classified while
        // that start may still take them.
        if (pending != nullptr && pending->contains({anchor->group, anchor->agent})) continue;
        std::vector<std::size_t> kept;
        // The heir may also hold inputs from another provenance; those stay untouched, since the
        // operation and its binding are made for this one.
        for (const auto at : positions)
            if (data.inputs[at].source == provenance) kept.push_back(at);
        if (kept.empty()) continue;

        const auto word = stop_word(entry);
        if (word == "app_update") {
            // The update exit gave back what never ran. A turn that ended
            // has its answer in the record, which start-up's refill posts:
            // returned, the answer would be compacted away and the record
            // pruned before the refill could read it. A turn the update's
            // close cut off reported itself "app_update", but its record
            // never took the report: it owes that notice, which its report
            // in the outbox answers; given back, a later offer would be
            // told another reason.
            for (const auto at : kept) {
                const auto& in = data.inputs[at];
                if (in.state == refresh_store::InputState::awaiting_reply) continue;
                // Kept apart from `edits` because these are ended with "app_update" as the reason,
                // which takes a separate store call.
                if (refresh_store::unanswered_turn(in))
                    cut_off.emplace_back(at, true);
                else
                    edits.emplace_back(at, false);
            }
            // An update exit never leads to a recovery operation.
            continue;
        }
        bool suppress = suppressed(entry);
        if (word == "resources") {
            // Holds are keyed by text, so agent 7 is looked up as "agent:7". In `recovering` its
            // inputs wait for a later pass, in `parked` they are ended like a suppressed stop, and
            // in neither they go on to an ordinary recovery.
            const auto key = fmt::format("agent:{}", anchor->agent);
            if (holds != nullptr && holds->recovering.contains(key)) continue;
            suppress = suppress || (holds != nullptr && holds->parked.contains(key));
        }
        if (suppress) {
            // A started turn the stop cut off is ended too, the person's
            // own as well as a request's: left open, its record would be
            // kept for good.
            for (const auto at : kept) {
                const auto& in = data.inputs[at];
                if (in.interrupted || in.state == refresh_store::InputState::queued ||
                    refresh_store::turn_in_doubt(in))
                    edits.emplace_back(at, true);
            }
            continue;
        }
        // Tested only now, so the update and suppression branches still settle inputs of a busy
        // session; just the creation of another operation is held back.
        if (busy.contains(heir)) continue;

        // One doubtful input blocks the group. With three kept inputs of which one may have acted,
        // all three go into one blocked operation showing may_have_acted_text, and the other two
        // wait with it.
        const bool blocked = std::any_of(kept.begin(), kept.end(), [&](std::size_t at) { return blocking(data.inputs[at]); });
        refresh_store::Operation op;
        op.recovery = true;
        op.operation = rt::random_uuid();
        // The sid of the session that would take over is fixed now, so it is saved with the
        // operation before any such session exists.
        op.target_sid = rt::random_uuid();
        op.source_sid = heir;
        op.source = provenance;
        op.group = anchor->group;
        op.agent = anchor->agent;
        op.binding = binding_json(accounts, entry, provenance, anchor->group, anchor->agent);
        op.phase = blocked ? refresh_store::Phase::blocked : refresh_store::Phase::preparing;
        op.detail = std::string{blocked ? may_have_acted_text : preparing_text};
        op.checkpoint = recovery_checkpoint(data.operations, rows, data_dir, heir);
        // Not written yet: the loop still reads the inputs and operations that the store calls
        // below change.
        prepared.push_back(Prepared{std::move(kept), std::move(op)});
    }

    // The batches are written in turn, and the first error ends the pass with the store's
    // sentence. Nothing here undoes the batches already written.
    if (!edits.empty())
        if (auto changed = store.classify_returned(edits); !changed) return std::unexpected(std::move(changed.error()));
    if (!cut_off.empty())
        if (auto changed = store.classify_returned(cut_off, "app_update"); !changed)
            return std::unexpected(std::move(changed.error()));
    for (auto& one : prepared)
        if (auto added = store.classify_interrupted(one.positions, std::move(one.operation)); !added)
            return std::unexpected(std::move(added.error()));
    return {};
}

// Returns copies, so the result does not depend on `rows` staying alive. Rows with the same sid
// are all kept in order, and classify_reserved then uses the first.
std::vector<journal::IndexEntry> classification_index(const std::vector<journal::IndexEntry>& rows,
                                                      const refresh_store::Sids& sids) {
    std::vector<journal::IndexEntry> out;
    for (const auto& row : rows)
        if (sids.contains(row.sid)) out.push_back(row);
    return out;
}

// ---- Status in session lists ----

void decorate(context_refresh::RefreshState& refresh, session::SessionSummary& summary) {
    // Builds a snapshot of the whole store for a single summary, all under the lock; for many
    // summaries, one snapshot can serve them all.
    refresh.with_store(
        [&](const refresh_store::Store& store) { DecorationSnapshot::make(store).decorate(summary); });
}

// Reads a receipt from strongest evidence to weakest: already answered, ended by the platform,
// dispatched, and otherwise open.
Standing standing(const recovery_wire::Receipt& receipt) {
    using State = recovery_wire::Receipt::State;
    // Checked before terminal(), so that a completed request that also counts as terminal is
    // reported as completed, not as ended.
    if (receipt.state == State::joined || receipt.state == State::steered || receipt.state == State::answered)
        return AlreadyCompleted{};
    if (recovery_wire::terminal(receipt))
        return Ended{fmt::format("Corvane ended the saved request ({}); it is never sent here.",
                                 recovery_wire::receipt_words.to_word(receipt.state))};
    // The receipt may still look open while its interruption data says "dispatched"; sending then
    // could repeat the request. A missing, non-string or different value leaves it open.
    const auto dispatch = receipt.interruption.find("dispatch");
    if (dispatch != receipt.interruption.end() && dispatch->is_string() && *dispatch == "dispatched")
        return Ended{"Corvane holds dispatch evidence for the saved request; it is never sent here."};
    return Open{};
}

}  // namespace corvane::agents::recovery
