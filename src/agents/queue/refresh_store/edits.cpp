// The edits that context refresh and restart recovery make through the
// store's three transaction forms.

#include "agents/queue/refresh_store/refresh_store.h"

#include <algorithm>

namespace corvane::agents::refresh_store {

namespace {

// Each step of a context refresh or a restart recovery becomes a small lambda here, handed to one
// of the store's helpers. commit() and commit_waived() give the lambda the whole Data, update()
// gives it one operation chosen by name, and on_input() gives it one input chosen by sign-in and
// origin. The helper's Result goes back to the caller unchanged. Waits for a later try share one
// calculation, so all of them are absolute times on the caller's clock.
std::uint64_t in_a_minute(std::int64_t now) {
    // Clamped before the cast, since a negative time would wrap to a huge unsigned one: now = -5
    // gives retry_step_secs itself, now = 1000 gives 1000 + retry_step_secs.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + retry_step_secs;
}

}  // namespace

// An operation with the same source_sid blocks the new one whatever its phase, closed ones
// included. The duplicate is no error: the lambda then changes nothing.
Result<> Store::open_refresh(Operation operation) {
    return commit([&](Data& data) {
        const bool refreshing = std::any_of(data.operations.begin(), data.operations.end(),
                                            [&](const Operation& op) { return op.source_sid == operation.source_sid; });
        if (!refreshing) data.operations.push_back(std::move(operation));
    });
}

// The record is appended with no look-up of its name or source, already marked failed and carrying
// its next try time.
Result<> Store::retry_preparation(Operation operation, const std::string& reason, std::int64_t now) {
    operation.phase = Phase::failed;
    operation.detail = reason;
    operation.expires = 0;
    operation.retry_at = in_a_minute(now);
    // The next try starts without the checkpoint of this one.
    operation.checkpoint.reset();
    return commit([&](Data& data) { data.operations.push_back(std::move(operation)); });
}

// Names that match no stored operation are ignored.
Result<> Store::invalidate(const std::vector<std::string>& operations) {
    return commit([&](Data& data) {
        for (auto& op : data.operations) {
            if (std::find(operations.begin(), operations.end(), op.operation) == operations.end()) continue;
            op.phase = Phase::cancelling;
            // Zero replaces any wait set earlier through in_a_minute().
            op.retry_at = 0;
        }
    });
}

// A completed refresh whose target did not survive the restart goes back to promoted. custody()
// follows promoted and complete operations alike, so the chain of sessions stays whole.
Result<> Store::recover_lost(const std::function<bool(const std::string&)>& lost_on_restart) {
    return commit_waived([&](Data& data) {
        Sids sources;
        // Gathered before the second pass, because the operation that continues from a target may
        // stand later in the list. With A to B and B to C both complete, B is a source, so only C
        // is checked.
        for (const auto& op : data.operations) sources.insert(op.source_sid);
        for (auto& op : data.operations) {
            if (op.recovery || op.phase != Phase::complete || sources.contains(op.target_sid)) continue;
            if (!lost_on_restart(op.target_sid)) continue;
            op.phase = Phase::promoted;
            op.retry_at = 0;
            op.detail = "Checking the promoted conversation after application restart.";
        }
    });
}

// Positions index data.inputs directly, so they must come from the list in its present order. The
// flag tells a cancelled input from one to be returned.
Result<> Store::classify_returned(const std::vector<std::pair<std::size_t, bool>>& positions,
                                  std::string_view stopped) {
    return commit_waived([&](Data& data) {
        for (const auto& [at, cancel] : positions) {
            if (at >= data.inputs.size()) continue;
            auto& in = data.inputs[at];
            if (!cancel) {
                in.cancel_pending = false;
                in.cancellation.reset();
                in.rebind.reset();
                in.interrupted = false;
                in.state = InputState::returned;
                compact(in);
                continue;
            }
            in.interrupted = false;
            // Still queued, so no turn began: it is cancelled outright and its content dropped.
            if (in.state == InputState::queued) {
                mark_cancelled(in);
                in.blocks.clear();
            } else if (unanswered_turn(in)) {
                settle(in);
                in.refusal = std::string{stopped};
                // Stays set until notice_settled() or settle_reply() finds the request answered.
                in.notice_owed = true;
            } else if (in.origin.request() == nullptr && is_open(in)) {
                // The person's own turn ended with the stop: it owes no one
                // an answer, and left open its record would be kept for good.
                settle(in);
            }
        }
    });
}

// The flags and the recovery operation go into one transaction, so neither is recorded without the
// other. promote() leaves the sid of an interrupted input alone.
Result<> Store::classify_interrupted(const std::vector<std::size_t>& positions, Operation operation) {
    return commit_waived([&](Data& data) {
        for (const auto at : positions)
            if (at < data.inputs.size()) data.inputs[at].interrupted = true;
        data.operations.push_back(std::move(operation));
    });
}

// Moves only the time; park_operation() also changes the phase and the detail.
Result<> Store::retry_later(std::string_view operation, std::int64_t now) {
    return update(operation, [&](Operation& op) { op.retry_at = in_a_minute(now); }, Room::waived);
}

Result<> Store::set_lease(std::string_view operation, std::uint64_t expires) {
    return update(operation, [&](Operation& op) { op.expires = expires; }, Room::waived);
}

// The detail is replaced even when none is given, which erases the earlier text. Callers that must
// keep it use update() themselves, as conclude_recovery() and bridge_committed() do.
Result<> Store::set_phase(std::string_view operation, Phase phase, std::optional<std::string> detail) {
    return update(operation, [&](Operation& op) {
        op.phase = phase;
        op.detail = std::move(detail);
    });
}

Result<> Store::set_checkpoint(std::string_view operation, std::string checkpoint, std::uint64_t final_seq) {
    return update(operation, [&](Operation& op) {
        op.checkpoint = std::move(checkpoint);
        op.final_seq = final_seq;
    });
}

Result<> Store::record_restart_cancellation(std::string_view operation) {
    return set_phase(operation, Phase::cancelled, "Recovering the interrupted source's saved input.");
}

Result<> Store::stop_for_change(std::string_view operation) {
    return set_phase(operation, Phase::cancelled, "Interrupted recovery was stopped by an ownership or setup change.");
}

// Both outcomes count as closed in Operation::is_closed().
Result<> Store::conclude_recovery(std::string_view operation, bool completed) {
    return update(operation, [&](Operation& op) { op.phase = completed ? Phase::complete : Phase::cancelled; });
}

// custody() walks from target to source, so a stored target decides which inputs belong to later
// operations.
Result<> Store::set_target(std::string_view operation, std::string target_sid) {
    return update(operation, [&](Operation& op) { op.target_sid = std::move(target_sid); });
}

Result<> Store::resume_promoted(std::string_view operation) { return set_phase(operation, Phase::promoted); }

Result<> Store::bridge_committed(std::string_view operation) {
    return update(operation, [](Operation& op) { op.phase = Phase::complete; });
}

Result<> Store::park_operation(std::string_view operation, std::string reason, std::int64_t now) {
    return update(operation, [&](Operation& op) {
        op.phase = Phase::blocked;
        op.detail = std::move(reason);
        op.retry_at = in_a_minute(now);
    });
}

Result<> Store::conclude_cancelled(std::string_view operation, std::string text) {
    return set_phase(operation, Phase::cancelled, std::move(text));
}

// The turn is kept both as acknowledged and inside the rebind. While the rebind stands,
// Data::sids() reports both of its sessions.
Result<> Store::rebind_input(const AgentProvenance& source, const TurnOrigin& origin, std::uint64_t turn,
                             std::string source_sid, std::string target_sid) {
    return on_input(
        source, origin,
        [&](Input& in) {
            in.acknowledged_turn = turn;
            in.rebind = Rebind{std::move(source_sid), std::move(target_sid), turn};
        },
        Room::waived);
}

// Both values are set outright, not added to what is stored.
Result<> Store::set_restart_counts(const AgentProvenance& source, const TurnOrigin& origin,
                                   std::uint32_t unsent_refusals, bool held_live) {
    return on_input(
        source, origin,
        [&](Input& in) {
            in.unsent_refusals = unsent_refusals;
            in.held_live = held_live;
        },
        Room::waived);
}

// The restarted session has taken the turn, so the rebind and the counts gathered while it was in
// doubt start afresh. custody_sid is left as it was, unlike in acknowledge().
Result<> Store::acknowledge_restarted(const AgentProvenance& source, const TurnOrigin& origin, std::string sid,
                                      std::uint64_t turn) {
    return on_input(
        source, origin,
        [&](Input& in) {
            in.sid = std::move(sid);
            in.acknowledged_turn = turn;
            in.rebind.reset();
            in.held_live = false;
            in.reconcile_attempts = 0;
            in.unsent_refusals = 0;
        },
        Room::waived);
}

Result<> Store::record_cancellation(const AgentProvenance& source, const TurnOrigin& origin,
                                    Cancellation cancellation) {
    return on_input(source, origin, [&](Input& in) { in.cancellation = std::move(cancellation); }, Room::waived);
}

// cancel_retry_at is separate from retry_at, which goes out with the input's refusal notice.
Result<> Store::defer_cancellation(const AgentProvenance& source, const TurnOrigin& origin, std::int64_t now) {
    return on_input(source, origin, [&](Input& in) { in.cancel_retry_at = in_a_minute(now); }, Room::waived);
}

}  // namespace corvane::agents::refresh_store
