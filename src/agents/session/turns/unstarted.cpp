// Inputs that were taken for dispatch but did not become turns: refused,
// given up, stopped after a cancel, or deferred to run later; and platform
// requests refused at delivery.

#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view unstarted_log = "corvane::agents::session";

// Waits before the next dispatch after the n-th deferral in a row.
constexpr std::array<std::chrono::seconds, 5> admission_backoff{
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
    std::chrono::seconds(60)};

// The caller must hold the inner lock. busy, turn_origin and turn_ack are left alone, so a caller
// that needs them reset does so itself.
void clear_taken(Inner& in) {
    in.dispatching.reset();
    in.dispatch_flag = false;
}

// Resets the turn state and starts the front of the queue when the session
// may take work; otherwise the session goes idle.
void release_unstarted(const std::shared_ptr<Session>& session) {
    // Resetting the old turn and taking the next input happen under one lock, so no other path
    // finds the session idle in between and starts a second turn.
    auto next = session->inner.with([&](Inner& in) -> std::optional<QueuedInput> {
        in.turn_origin = TurnOrigin{};
        in.turn_ack.reset();
        clear_taken(in);
        in.cancelling = false;
        in.cancel_requested = false;
        // The front, whatever its pacing: the refused input held the turn.
        if (!in.queue_hold && !in.draining && !session->sink->turns_held() && !in.queue.empty()) {
            auto input = std::move(in.queue.front());
            in.queue.pop_front();
            in.busy = true;
            in.dispatching = input.origin;
            in.dispatch_flag = true;
            return input;
        }
        // Reached only when no input was taken; otherwise busy stays true through to the next
        // turn.
        in.busy = false;
        return std::nullopt;
    });
    if (next)
        Session::send_turn(session, std::move(next->content), std::move(next->origin));
    else
        session->recompute_state();
}

}  // namespace

// True means the input has been refused and the turn released, so the caller must not send it.
// Owner input has no request and is never held here.
bool Session::refuse_held_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin) {
    const auto* request = origin.request();
    if (request == nullptr) return false;
    // The lock is let go with this statement, before refuse_unstarted_turn, which takes it again.
    const bool held = session->inner.with([&](const Inner& in) { return in.steering_holds.contains(request->request); });
    if (!held) return false;
    refuse_unstarted_turn(session, origin, std::string{to_message(PromptRefused::reserved_for_steering)});
    return true;
}

// A platform request is refused through its delivery record. Owner input gets a saved "not
// dispatched" completion, but only where the sink has a personal lane; elsewhere the turn is just
// released.
void Session::refuse_unstarted_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                    const std::string& reason) {
    if (const auto* request = origin.request()) {
        session->refuse_delivery(request->request, reason);
    } else if (origin.owner_input() != nullptr && session->sink->personal_lane()) {
        session->persist_owner_completion(
                origin,
                OwnerCompletion{.outcome = OwnerCompletion::Outcome::not_dispatched, .text = session->scrubbed(reason),
                                .response = std::nullopt, .completed = false});
    }
    // Comes last, so the refusal is recorded before the next input can start.
    release_unstarted(session);
}

void Session::give_up_unstarted_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                     const std::string& reason) {
    const auto* request = origin.request();
    // Only a request that is not a recovery is announced as given up. Recovery continuations and
    // owner input go straight to the refusal.
    if (request != nullptr && !request->recovery) session->sink->turn_given_up(session->summary(), origin, reason);
    refuse_unstarted_turn(session, origin, reason);
}

// Frees the turn without recording a refusal or a completion, for an input that is answered
// elsewhere.
void Session::release_answered_turn(const std::shared_ptr<Session>& session) { release_unstarted(session); }

// Returns true when the caller must not send the input, and false only when the turn is still
// wanted. The decision is made under the lock and carried out after it, because the functions that
// carry it out take the lock themselves.
bool Session::stop_cancelled_unstarted_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                            const std::optional<TurnAck>& ack) {
    enum class Step { stop, go_on, latched, settle_cancel, answered, refuse };
    const DispatchFacts facts{.outcome = DispatchFacts::Outcome::cancelled,
                              .turn = ack ? std::optional{ack->turn} : std::nullopt};
    const auto step = session->inner.with([&](Inner& in) {
        if (is_final(in.state)) return Step::stop;
        // Both conditions are needed to go on: a session that is no longer busy has lost this turn
        // even if cancelling is not set.
        if (!in.cancelling && in.busy) return Step::go_on;
        const bool requested = in.cancel_requested;
        auto found = CancelFound::cancelled;
        if (requested) {
            // Asked with the inner lock held, so no other path can change the marks between the
            // receipt and the step chosen from it.
            auto receipt = session->sink->input_receipt(session->sid, origin, facts);
            found = cancel_found(receipt);
            // The code below reads receipt.error() without a check, so cancel_found may give an
            // unsettled row only for a receipt that holds an error.
            if (!row_of(found).settled) {
                // Recovery settles the latch; the input stays marked taken.
                const bool hold_set = !in.queue_hold;
                in.queue_hold = true;
                // Uses the sentence before the latch below moves it away.
                in.detail = session->scrubbed(receipt.error().sentence);
                in.raise_revision();
                in.cancel_latch = CancelLatch{
                    .origin = origin,
                    .message = std::move(receipt.error().sentence),
                    .turn_ack = ack,
                    .hold_set = hold_set};
                return Step::latched;
            }
        }
        clear_taken(in);
        in.cancel_requested = false;
        in.busy = false;
        in.cancelling = false;
        // Without a requested cancel the input is refused with a reason; with one, the receipt
        // decides whether this session still reports the cancel.
        if (!requested) return Step::refuse;
        return row_of(found).reports ? Step::settle_cancel : Step::answered;
    });
    switch (step) {
    case Step::stop:
    case Step::latched:
        return true;
    case Step::go_on:
        return false;
    case Step::settle_cancel:
        settle_cancelled_turn(session, origin, ack);
        return true;
    case Step::answered:
        // Its turn or another path's ending answers the request: the
        // session drops its copy and reports nothing of it.
        release_answered_turn(session);
        return true;
    case Step::refuse:
        refuse_unstarted_turn(session, origin, "the request was cancelled before its turn started");
        return true;
    }
    return true;
}

// Gives the origin of an input that was taken but has no turn acknowledgement yet; none once the
// acknowledgement is set or when nothing is being dispatched.
std::optional<TurnOrigin> Session::unacknowledged_predispatch() const {
    return inner.with([](const Inner& in) -> std::optional<TurnOrigin> {
        if (in.dispatching && !in.turn_ack) return in.dispatching;
        return std::nullopt;
    });
}

void Session::defer_admission(const std::shared_ptr<Session>& session, Json content, TurnOrigin origin,
                              const std::string& reason) {
    const auto now = session->clock->monotonic_now();
    const auto [attempt, wait] = session->inner.with([&](Inner& in) {
        // Set by the first deferral and kept by later ones, so it marks when the run of deferrals
        // began.
        if (!in.admission_deferred_since) in.admission_deferred_since = now;
        // Stops at the largest value. Wrapping to 0 would make the index below 0 - 1, far outside
        // the table.
        if (in.admission_deferrals != std::numeric_limits<std::uint32_t>::max()) ++in.admission_deferrals;
        const auto n = in.admission_deferrals;
        // The first deferral uses index 0 and waits 2 s, the third waits 15 s; from the fifth on
        // the index stays at 4, so the seventh waits 60 s as well.
        const auto wait = admission_backoff[std::min<std::size_t>(n, admission_backoff.size()) - 1];
        in.admission_retry_at = now + wait;
        return std::pair{n, wait};
    });
    log::warn(unstarted_log, "agents: {} admission deferred (attempt {}, retry in {}s): {}", session->sid, attempt,
              wait.count(), reason);
    Json payload = Json::object();
    payload["detail"] = reason;
    payload["attempt"] = attempt;
    payload["retry_in"] = wait.count();
    session->journal("admission_deferred", std::move(payload));
    // The retry instant is already set when the input returns to the queue, so next_runnable
    // cannot find it there unpaced.
    defer(session, std::move(content), std::move(origin), reason);
}

// Puts the input back at the front, so it keeps its place ahead of later ones, and leaves the
// session idle. If the turn was cancelled meanwhile, the input is not queued again but goes
// through the cancel path.
void Session::defer(const std::shared_ptr<Session>& session, Json content, TurnOrigin origin,
                    const std::string& reason) {
    const bool stopped = session->inner.with([&](Inner& in) {
        if (in.cancelling || !in.busy) return true;
        // The content is moved only on this branch. The origin is copied, because the code after
        // the lock still reads it.
        in.queue.push_front(QueuedInput{.content = std::move(content), .origin = origin});
        clear_taken(in);
        in.busy = false;
        in.turn_origin = TurnOrigin{};
        in.turn_ack.reset();
        in.turn_ending = false;
        return false;
    });
    if (stopped) {
        static_cast<void>(stop_cancelled_unstarted_turn(session, origin, std::nullopt));
        return;
    }
    const auto* request = origin.request();
    const LastDeferral deferral{
        .request = request != nullptr, .id = request != nullptr ? request->request : 0, .reason = reason};
    // Retries that fail for the same cause are journalled once: request 7 deferred twice with the
    // same reason gives one "turn_deferred" line, while a new reason or another request gives a
    // new one.
    const bool fresh = session->inner.with([&](Inner& in) {
        // The owner kinds compare by text alone.
        const bool same = in.last_deferral && in.last_deferral->request == deferral.request &&
                          (!deferral.request || in.last_deferral->id == deferral.id) &&
                          in.last_deferral->reason == deferral.reason;
        in.last_deferral = deferral;
        return !same;
    });
    if (request != nullptr && fresh) {
        Json payload = Json::object();
        payload["request"] = request->request;
        payload["reason"] = reason;
        session->journal("turn_deferred", std::move(payload));
    }
    session->recompute_state();
    session->sink->changed(session->summary());
}

// Records the refusal and shows it in the session's detail. It leaves the queue and the turn marks
// alone, so it also serves requests that were never taken for dispatch.
void Session::refuse_delivery(std::uint64_t request, const std::string& reason) {
    Json payload = Json::object();
    payload["request"] = request;
    payload["reason"] = reason;
    journal("turn_refused", std::move(payload));
    inner.with([&](Inner& in) {
        in.detail = scrubbed("Request was refused \u2014 " + reason);
        in.raise_revision();
    });
    sink->changed(summary());
}

}  // namespace corvane::agents::session
