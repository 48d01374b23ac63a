// The input queue's ordering, throwing pending work away, and the replies
// owed for requests that never got a turn.

#include "agents/session/turns/turns.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

// Input that does not come from a request is never critical.
bool is_critical(const TurnOrigin& origin) {
    const auto* request = origin.request();
    return request != nullptr && request->critical;
}

// A request waits either because it is yielding or because its retry time lies ahead. The
// comparison is strict, so a retry time equal to `now` no longer holds it back.
bool held_back(const Inner& in, const TurnOrigin::Request& request, Instant now) {
    if (in.yielding_requests.contains(request.request)) return true;
    const auto until = in.retry_not_before.find(request.request);
    return until != in.retry_not_before.end() && until->second > now;
}

// Unicode scalar values of a UTF-8 text: every byte that starts one.
std::uint64_t scalar_count(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx and are left out. "é" is the bytes C3 A9: C3
    // counts, A9 does not, giving 1.
    return static_cast<std::uint64_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// "critical" is written only when true, so a journal reader has to take its absence as false.
Json journal_form(const TurnOrigin& origin) {
    const auto* request = origin.request();
    if (request == nullptr) return Json(nullptr);
    Json out = Json::object();
    out["request"] = request->request;
    if (request->critical) out["critical"] = true;
    return out;
}

bool is_recovery_continuation(const TurnOrigin& origin) {
    const auto* request = origin.request();
    return request != nullptr && request->recovery.has_value();
}

// Ordinary input goes to the back. Critical input goes behind leading recovery continuations and
// behind critical entries already there, so critical entries stay in arrival order. With R a
// recovery, C critical and N ordinary, adding C2 to [R, C1, N] gives [R, C1, C2, N]; adding C to
// [N1, N2] with the head pinned gives [N1, C, N2].
void enqueue(Inner& in, QueuedInput input, HeadPinned head_pinned) {
    if (!is_critical(input.origin)) {
        in.queue.push_back(std::move(input));
        return;
    }
    std::size_t at = 0;
    while (at < in.queue.size() && is_recovery_continuation(in.queue[at].origin)) ++at;
    // The entry whose admission is being deferred keeps its place.
    if (at == 0 && head_pinned == HeadPinned::yes && !in.queue.empty()) at = 1;
    while (at < in.queue.size() && is_critical(in.queue[at].origin)) ++at;
    in.queue.insert(in.queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(input));
}

// Takes the front entry unless it is held back, then the first later entry that may overtake it,
// and at last the front again if only yielding held it. An empty result can therefore also mean
// that a non-empty queue has to wait for a retry time.
std::optional<QueuedInput> next_runnable(Inner& in, Instant now) {
    if (in.queue.empty()) return std::nullopt;
    const auto* front = in.queue.front().origin.request();
    if (front == nullptr || !held_back(in, *front, now)) {
        auto taken = std::move(in.queue.front());
        in.queue.pop_front();
        return taken;
    }
    for (auto entry = in.queue.begin() + 1; entry != in.queue.end(); ++entry) {
        const auto* request = entry->origin.request();
        // A recovery continuation never runs out of turn.
        const bool eligible = request == nullptr || (!request->recovery && !held_back(in, *request, now));
        if (!eligible) continue;
        auto taken = std::move(*entry);
        in.queue.erase(entry);
        return taken;
    }
    // Nothing else can run, so yielding has nobody to yield to: a lone yielding request is taken
    // now, while one whose retry time is still ahead stays queued.
    const auto until = in.retry_not_before.find(front->request);
    if (until != in.retry_not_before.end() && until->second > now) return std::nullopt;
    auto taken = std::move(in.queue.front());
    in.queue.pop_front();
    return taken;
}

// Splits the queue in one pass, keeping the order on both sides. All entries of the request are
// taken, not just the first, and the caller then owns them.
std::vector<QueuedInput> take_request(Inner& in, std::uint64_t id) {
    std::vector<QueuedInput> taken;
    std::deque<QueuedInput> kept;
    for (auto& entry : in.queue) {
        const auto* request = entry.origin.request();
        if (request != nullptr && request->request == id)
            taken.push_back(std::move(entry));
        else
            kept.push_back(std::move(entry));
    }
    in.queue = std::move(kept);
    return taken;
}

void remove_origin(Inner& in, const TurnOrigin& origin) {
    std::erase_if(in.queue, [&](const QueuedInput& entry) { return entry.origin == origin; });
}

bool has_queued_recovery(const Inner& in) {
    return std::any_of(in.queue.begin(), in.queue.end(),
                       [](const QueuedInput& entry) { return is_recovery_continuation(entry.origin); });
}

void Session::touch() {
    const auto now = clock->monotonic_now();
    inner.with([&](Inner& in) { in.last_activity = now; });
}

// Settles the queue and takes the open permissions in one locked step, then sends the answers and
// failure reports once the lock is released. Without DropQueued::yes the queue is left alone and
// only the permissions are cancelled.
void Session::drop_pending(DropQueued queued) {
    const DispatchFacts cancelled{.outcome = DispatchFacts::Outcome::cancelled, .turn = std::nullopt};
    std::vector<TurnOrigin::Request> owed;
    auto permissions = inner.with([&](Inner& in) {
        if (queued == DropQueued::yes) {
            if (in.stop && in.stop->reason == "app_update") {
                // The update hands saved inputs to the next run as they are.
                in.queue.clear();
            } else {
                // Cancellation receipts are written only for a stop or a requested cancel. The
                // input being dispatched is no longer found through the queue, so it gets its own
                // receipt, whose result is not used.
                const bool notify = in.stop.has_value() || in.cancel_requested;
                if (notify && in.dispatching) static_cast<void>(sink->input_receipt(sid, *in.dispatching, cancelled));
                for (auto& entry : in.queue) {
                    const auto* request = entry.origin.request();
                    if (notify) {
                        // A receipt the queue could not save leaves the input
                        // queued there, to run or be reconciled later: a
                        // failure report now would be a second answer. A
                        // cancel that keeps the unsaved cancellation reports
                        // it once the recovery tick saves it.
                        // One answered meanwhile (its turn started, or another
                        // path ended it) has its answer already.
                        const auto& row = row_of(cancel_found(sink->input_receipt(sid, entry.origin, cancelled)));
                        const auto unsaved = std::ranges::find(in.unsaved_cancels, entry.origin);
                        // Kept as a flag because the erase below invalidates the iterator, while
                        // the result is still needed further down.
                        const bool retried = unsaved != in.unsaved_cancels.end();
                        // A settled row ends the retry of an unsaved cancellation; if it also asks
                        // for no report, a report noted earlier is withdrawn.
                        if (row.settled && retried) in.unsaved_cancels.erase(unsaved);
                        if (row.settled && !row.reports) std::erase(in.cancel_reports, entry.origin);
                        // Input without a request is owed no reply, but its unsaved cancellation
                        // had to be tidied up first.
                        if (request == nullptr) continue;
                        if (row.reports)
                            owed.push_back(*request);
                        else if (!row.settled && retried &&
                                 std::ranges::find(in.cancel_reports, entry.origin) == in.cancel_reports.end())
                            in.cancel_reports.push_back(entry.origin);
                    } else if (sink->recovery_version() == 0 && request != nullptr) {
                        // Dropped without a stop or cancel: a request is reported as failed only
                        // when recovery_version() is 0; otherwise it leaves the queue with no
                        // report from here.
                        owed.push_back(*request);
                    }
                }
                in.queue.clear();
            }
        }
        // Emptying the map under the lock makes this call the one that answers these requests; an
        // answer_permission arriving later no longer finds them.
        return std::exchange(in.pending_permissions, {});
    });
    for (auto& [id, permission] : permissions) {
        if (permission.responder) permission.responder->respond(Json{{"outcome", {{"outcome", "cancelled"}}}});
        Json payload = Json::object();
        payload["request_id"] = id;
        payload["outcome"] = "cancelled";
        journal("answer", std::move(payload));
    }
    // `owed` holds copies, so the reports do not depend on the queue entries cleared above.
    for (const auto& request : owed) report_unstarted_failure(request);
}

// The journal records only the length of the text, in scalar values and not bytes; the text itself
// goes to the sink, after the journal line is written.
void Session::report_reply_fact(ReplyFact fact) {
    Json payload = Json::object();
    payload["request"] = fact.request;
    payload["chars"] = scalar_count(fact.text);
    payload["stop_reason"] = fact.stop_reason;
    if (fact.reason) payload["reason"] = *fact.reason;
    journal("reply", std::move(payload));
    sink->reply(summary(), fact);
}

// Sends the failure down the same path as a real reply, with no turn number because none was
// started. The attempt is carried over from the request.
void Session::report_unstarted_failure(const TurnOrigin::Request& request) {
    report_reply_fact(scrubbed(ReplyFact{.request = request.request,
                                         .turn = std::nullopt,
                                         .attempt = request.attempt,
                                         .context_supplied = std::nullopt,
                                         .text = "",
                                         .completion_text = std::nullopt,
                                         .stop_reason = "failed",
                                         .reason = std::nullopt}));
}

}  // namespace corvane::agents::session
