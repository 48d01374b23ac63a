// Settling inputs cancelled before they were sent: the platform confirms,
// for the exact request, that it is over, in batches of 8 with a 60 s lease
// written before each exchange.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/restart/recovery.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::recovery {

namespace {

namespace asio = boost::asio;
using recovery_wire::Error;
using recovery_wire::Receipt;
using Outcome = std::expected<Receipt, Error>;

constexpr std::string_view settle_log = "corvane::agents::recovery";

std::unexpected<Error> fail(std::uint16_t kind, std::uint16_t status = 0) {
    return std::unexpected(Error{.kind = kind, .status = status});
}

// The outcome of one input's confirmation. A refusal read here from the
// platform's receipt (a turn other than the acknowledged one, a standing no
// cancel may end) leaves the request open on the platform, which never
// refused it: its notice is still owed. The platform's own refusal ends it.
struct Confirmed {
    Outcome outcome;
    refresh_store::Owed notice = refresh_store::Owed::no;
};

// Shaped as an error so that apply sorts it through refusal_of like any other. The owed notice is
// what sets it apart from a refusal by the platform.
Confirmed judged_refused() {
    return Confirmed{.outcome = fail(recovery_wire::refused_status, 409), .notice = refresh_store::Owed::yes};
}

// Holds copies of all that confirm needs, since the store may change while the platform is being
// asked. The identity's sid stays empty here and is filled in for each candidate.
struct Question {
    refresh_store::Input input;
    recovery_wire::Identity identity;
    std::vector<std::string> candidates;
    std::optional<std::string> stop;
};

// Each call copies the identity, source and stop word before moving them on, so the same question
// can be put again for the next candidate. The reference is good because confirm's frame owns the
// question while it awaits this.
asio::awaitable<Outcome> ask(framework::App& app, const Question& question, std::string sid,
                             recovery_wire::ReconcileAction action) {
    auto identity = question.identity;
    identity.sid = std::move(sid);
    auto source = question.input.source;
    auto stop = question.stop;
    auto answer = co_await recovery_wire::reconcile_stopped(app, std::move(source), std::move(identity),
                                                            std::move(action), std::move(stop));
    co_return answer;
}

// Tries a cancel recorded earlier, then asks each candidate for its status until one answer
// decides. The caller must have checked that the input has a request, as it is read here without a
// test.
asio::awaitable<Confirmed> confirm(framework::App& app, Question question) {
    const auto& in = question.input;
    if (in.origin.request()->recovery) co_return Confirmed{.outcome = fail(recovery_wire::invalid_question)};
    // A cancel recorded by an earlier pass is repeated with the same sid and turn. An answer or a
    // not_owner error ends the matter; after any other error the candidates are asked for their
    // status.
    if (in.cancellation) {
        const recovery_wire::ReconcileAction cancel = recovery_wire::Cancel{in.cancellation->turn};
        auto asked = co_await ask(app, question, in.cancellation->sid, cancel);
        if (asked || asked.error().kind == recovery_wire::not_owner) co_return Confirmed{.outcome = std::move(asked)};
    }
    // These two hold errors that decide nothing by themselves: the latest one that asks to wait
    // and the first of the rest. They count only if no candidate gives a deciding answer.
    std::optional<Error> waiting;
    std::optional<Error> other;
    for (const auto& candidate : question.candidates) {
        const recovery_wire::ReconcileAction status = recovery_wire::Status{};
        auto asked = co_await ask(app, question, candidate, status);
        if (!asked) {
            const auto error = asked.error();
            const auto refusal = refusal_of(error, in.reconcile_attempts);
            // Both end the search at once, so the remaining candidates are not asked.
            if (refusal == Refusal::ended || refusal == Refusal::unowned) co_return Confirmed{.outcome = std::move(asked)};
            if (refusal == Refusal::waits)
                waiting = error;
            else if (!other)
                other = error;
            continue;
        }
        // With turn 7 acknowledged and turn 9 in the receipt, the answer is about another turn and
        // is refused, even if that receipt is terminal, because this test comes first. An
        // acknowledged turn of 0 is treated as none.
        if (in.acknowledged_turn && *in.acknowledged_turn != 0 && asked->turn != *in.acknowledged_turn)
            co_return judged_refused();
        if (recovery_wire::terminal(*asked)) co_return Confirmed{.outcome = std::move(asked)};
        // A dispatch entry that is absent or not a string counts as not dispatched, so a cancel is
        // still tried below.
        const auto dispatch = asked->interruption.find("dispatch");
        const bool dispatched =
            dispatch != asked->interruption.end() && dispatch->is_string() && *dispatch == "dispatched";
        if ((asked->state == Receipt::State::running || asked->state == Receipt::State::delivered) && !dispatched) {
            const refresh_store::Cancellation named{.sid = candidate, .turn = asked->turn};
            auto& refresh = app.state<context_refresh::RefreshState>();
            // The sid and turn are saved before the cancel is sent. If the answer is lost, the
            // next pass finds them in the input and repeats the same cancel.
            auto recorded = co_await rt::blocking(app.state<rt::Runtime>(), [&] {
                return refresh.with_store([&](refresh_store::Store& store) {
                    return store.record_cancellation(in.source, in.origin, named);
                });
            });
            // Without the saved record no cancel is sent, and the input is treated as if the reply
            // could not be read.
            if (!recorded) co_return Confirmed{.outcome = fail(recovery_wire::unreadable)};
            const recovery_wire::ReconcileAction cancel = recovery_wire::Cancel{asked->turn};
            auto cancelled = co_await ask(app, question, candidate, cancel);
            co_return Confirmed{.outcome = std::move(cancelled)};
        }
        // What remains is a turn already dispatched, or a state other than running and delivered
        // that is not terminal. A cancel may not end these.
        co_return judged_refused();
    }
    // Waiting outranks the other errors. If candidate A asks to wait and B gives a countable
    // error, the result is A's, and apply then leaves the attempt count alone.
    if (waiting) co_return Confirmed{.outcome = std::unexpected(*waiting)};
    if (other) co_return Confirmed{.outcome = std::unexpected(*other)};
    co_return Confirmed{.outcome = fail(recovery_wire::unreadable)};
}

// Applied on the blocking pool; every edit finds the input again by identity.
void apply(context_refresh::RefreshState& refresh, const refresh_store::Input& in, const Confirmed& confirmed) {
    const auto request = in.origin.request()->request;
    const auto& outcome = confirmed.outcome;
    // The platform was asked from a copy: a turn's result saved meanwhile
    // answered the request, and the settlement leaves that answer alone.
    const auto still_unreported = [&](const refresh_store::Store& store) {
        // Read under the same hold of the store as the edit that follows, so nothing can change
        // the input between check and write. An input no longer in the store gives false.
        const auto now = store.input(in.source, in.origin);
        return now && refresh_store::cancel_unreported(*now);
    };
    // Gives true only when the settlement was really made, so the warnings below are not logged
    // for an input that was answered meanwhile.
    const auto settle_refused = [&](const std::string& sentence, refresh_store::Owed notice) {
        return refresh.with_store([&](refresh_store::Store& store) {
            if (!still_unreported(store)) return false;
            return static_cast<bool>(store.settle_refused(in.source, in.origin, sentence, notice));
        });
    };
    if (outcome && recovery_wire::terminal(*outcome)) {
        refresh.with_store([&](refresh_store::Store& store) {
            if (still_unreported(store)) static_cast<void>(store.settle_cancellation(in.source, in.origin));
        });
        return;
    }
    // A receipt that ends nothing (a cancel answered with the open
    // standing) says no more of the request than a reply that is no receipt.
    constexpr Error no_word{.kind = recovery_wire::unreadable};
    const auto& error = outcome ? no_word : outcome.error();
    switch (refusal_of(error, in.reconcile_attempts)) {
        // The input keeps its state and its count. The lease written before the exchange decides
        // when it is due again.
        case Refusal::waits:
        case Refusal::unowned: return;
        case Refusal::ended:
            if (settle_refused(fmt::format("Corvane refused this cancellation ({}); the input was never sent.",
                                           error.status),
                               confirmed.notice))
                log::warn(settle_log, "agents: cancelled input for request {} settled: Corvane refused it ({})", request,
                          error.status);
            return;
        case Refusal::exhausted:
            // Never confirmed, the request may still be open on the
            // platform: the refusal's notice is owed.
            if (settle_refused(fmt::format("Corvane did not confirm this cancellation after {} answers; the input was "
                                           "never sent.",
                                           refresh_store::reconcile_ceiling),
                               refresh_store::Owed::yes))
                log::warn(settle_log,
                          "agents: cancelled input for request {} settled: Corvane did not confirm it after {} answers",
                          request, refresh_store::reconcile_ceiling);
            return;
        case Refusal::counted: break;
    }
    // Only a counted refusal gets this far. The higher count is what lets refusal_of call the
    // input exhausted on a later pass.
    refresh.with_store([&](refresh_store::Store& store) {
        static_cast<void>(store.note_reconcile_attempt(in.source, in.origin));
    });
}

}  // namespace

// The order matters twice: confirm asks the candidates in this order, and the caller takes its
// index row from the first that has one. The sid of a recorded cancellation leads, then a rebind's
// target, the end of the hand-over chain, the input's own sid and the rebind's source.
std::vector<std::string> cancellation_candidates(const std::vector<refresh_store::Operation>& operations,
                                                 const refresh_store::Input& input) {
    std::vector<std::string> out;
    const auto add = [&](const std::string& sid) {
        // A sid found by more than one route keeps its first place, so no session is asked twice
        // in one pass.
        if (std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
    };
    if (input.cancellation) add(input.cancellation->sid);
    if (input.rebind) add(input.rebind->target_sid);
    std::string current = input.holder();
    // Stops a chain that returns to itself. With A handed to B and B back to A, the walk moves to
    // B, finds A already seen and ends at B.
    std::set<std::string> seen{current};
    for (;;) {
        // Only promoted and complete operations are followed, as in other phases the target has
        // not taken over from its source. With holder A, A to B complete and B to C promoted, the
        // walk ends at C.
        const auto next = std::find_if(operations.begin(), operations.end(), [&](const refresh_store::Operation& op) {
            return op.source_sid == current &&
                   (op.phase == refresh_store::Phase::promoted || op.phase == refresh_store::Phase::complete);
        });
        if (next == operations.end() || !seen.insert(next->target_sid).second) break;
        current = next->target_sid;
    }
    add(current);
    add(input.sid);
    if (input.rebind) add(input.rebind->source_sid);
    return out;
}

asio::awaitable<void> settle_cancelled_inputs(framework::App& app) {
    const auto context = app.state<auth::AuthState>().context();
    if (!context) co_return;
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    // Read once, so choosing the due inputs and writing their leases use the same moment for the
    // whole batch.
    const auto now = context_refresh::unix_now(refresh.clock());
    auto batch = co_await rt::blocking(runtime, [&] {
        return refresh.with_store([&](const refresh_store::Store& store) {
            std::vector<refresh_store::Input> due;
            // A context without a user id gives an empty batch. The owner comparison below reads
            // that id and relies on this return.
            if (!context->user_id) return due;
            for (const auto& in : store.data().inputs) {
                if (due.size() == settlement_batch) break;
                // Only inputs saved under the present server and user are taken. Those of another
                // account stay in the store, unreported, until that account's context is the
                // current one.
                if (refresh_store::cancel_unreported(in) && refresh_store::retry_due(in.cancel_retry_at, now) &&
                    in.source.origin == context->api_base && in.source.owner == *context->user_id)
                    due.push_back(in);
            }
            return due;
        });
    });
    for (auto& in : batch) {
        // The lease is saved before the platform is asked, so a pass that stops halfway does not
        // leave the input due again at once.
        auto leased = co_await rt::blocking(runtime, [&] {
            return refresh.with_store(
                [&](refresh_store::Store& store) { return store.defer_cancellation(in.source, in.origin, now); });
        });
        // Each input's lease stands alone: one refused leaves the rest of
        // the batch to settle.
        if (!leased) continue;
        // Worked out for each input in turn, since operations may have advanced while earlier
        // inputs of the batch were being confirmed.
        auto candidates = co_await rt::blocking(runtime, [&] {
            return refresh.with_store(
                [&](const refresh_store::Store& store) { return cancellation_candidates(store.data().operations, in); });
        });
        // Copies the row of the first candidate the index knows, because the entry may not be used
        // once the index is let go.
        auto row = co_await rt::blocking(runtime, [&] {
            return app.state<SessionsState>().index.with([&](const journal::Index& index)
                                                             -> std::optional<journal::IndexEntry> {
                for (const auto& sid : candidates)
                    if (const auto* entry = index.get(sid)) return *entry;
                return std::nullopt;
            });
        });
        // An input with no indexed session is passed over with its lease already written, so it
        // comes up again only when that has run out.
        if (!row) continue;
        const auto summary = summary_from_entry(*row);
        const auto* request = in.origin.request();
        const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
        // The group and agent are taken from the session's anchor, so a session not anchored to an
        // agent cannot supply an identity. This is also the test for a request that confirm and
        // apply rely on.
        if (request == nullptr || !request->attempt || anchor == nullptr) continue;
        Question question{
            .input = in,
            .identity = {.sid = {},
                         .attempt = *request->attempt,
                         .request = request->request,
                         .group = anchor->group,
                         .agent = anchor->agent,
                         .ownership_epoch = in.source.ownership_epoch},
            .candidates = std::move(candidates),
            .stop = stop_word(*row),
        };
        auto confirmed = co_await confirm(app, std::move(question));
        const auto& outcome = confirmed.outcome;
        // Ends the whole batch, not just this input. The inputs after it have no lease written
        // yet, so they remain due for the next pass.
        if (!outcome && outcome.error().kind == recovery_wire::not_owner) break;
        co_await rt::blocking(runtime, [&] { apply(refresh, in, confirmed); });
    }
    // Also reached after an early end of the batch, since inputs before that point may already
    // have been settled.
    emit_sessions(app);
}

}  // namespace corvane::agents::recovery
