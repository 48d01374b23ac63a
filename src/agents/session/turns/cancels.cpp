// Stopping a session's work from the three sides that may: the person's
// cancel, the platform's interrupt of one request and a private lane's
// withdrawal of one input; the settling of a cancelled input that never
// started; and the latches that hold the queue while a receipt is unsaved.
// A cancel never stops the engine's process: it marks the turn and asks the
// engine with "session/cancel".

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view target = "corvane::agents::session";
constexpr std::string_view cancelled_unstarted = "the request was cancelled before its turn started";

const DispatchFacts cancelled_facts{.outcome = DispatchFacts::Outcome::cancelled, .turn = std::nullopt};

Json cancel_params(const std::string& engine_sid) {
    Json params = Json::object();
    params["sessionId"] = engine_sid;
    return params;
}

// What a closed connection answers a notification with.
std::string send_failure() { return acp::describe(acp::connection_ended_err("session/cancel")); }

}  // namespace

std::expected<void, std::string> Session::cancel() {
    auto error = inner.with([&](Inner& in) -> std::optional<std::string> {
        in.cancel_requested = true;
        if (in.busy) in.cancelling = true;
        std::optional<std::string> failure;
        // The taken input's own cancel latches on its dispatch; a queued one
        // is dropped below, so its unsaved cancellation is kept here.
        const auto give = [&](const TurnOrigin& origin, bool queued) {
            if (!failure) {
                auto receipt = sink->input_receipt(sid, origin, cancelled_facts);
                if (row_of(cancel_found(receipt)).settled) return;
                failure = std::move(receipt.error().sentence);
            }
            if (queued && std::ranges::find(in.unsaved_cancels, origin) == in.unsaved_cancels.end())
                in.unsaved_cancels.push_back(origin);
        };
        if (in.dispatching) give(*in.dispatching, false);
        for (const auto& entry : in.queue) give(entry.origin, true);
        if (!failure) failure = sink->cancel_unsent(sid);
        // Owed also when a receipt failed first: the unsent inputs were not reached.
        in.unsent_cancel_owed = failure.has_value();
        if (failure) {
            in.detail = scrubbed(*failure);
            in.unsaved_cancel_text = *failure;
            in.raise_revision();
        } else if (in.unsaved_cancels.empty() && in.unsaved_cancel_text) {
            // This cancel saved what an earlier one could not.
            if (in.detail == in.unsaved_cancel_text) {
                in.detail.reset();
                in.raise_revision();
            }
            in.unsaved_cancel_text.reset();
        }
        return failure;
    });
    // Dropped even when a receipt failed: the person asked for the work to go.
    drop_pending(DropQueued::yes);
    if (error) {
        sink->changed(summary());
        return std::unexpected(std::move(*error));
    }
    inner.with([](Inner& in) {
        // With a turn running the flag stays for its end and the unstarted-turn rules.
        if (!in.busy) in.cancel_requested = false;
    });
    auto handle = cx();
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto engine_sid = acp_sid();
    if (!engine_sid) return std::unexpected(std::move(engine_sid.error()));
    if (!handle->notify("session/cancel", cancel_params(*engine_sid)))
        return std::unexpected(fmt::format("cancel: {}", send_failure()));
    journal("cancel", Json::object());
    recompute_state();
    return {};
}

bool Session::interrupt_request(std::uint64_t request, std::string reason) {
    const bool acts = inner.with([&](Inner& in) {
        const auto* running = in.turn_origin ? in.turn_origin->request() : nullptr;
        if (is_final(in.state) || !in.busy || running == nullptr || running->request != request || in.dispatching ||
            in.turn_ending || in.cancelling)
            return false;
        in.cancelling = true;
        in.interrupt_reason = std::move(reason);
        in.interrupted = true;
        in.interrupted_turn = in.turn_no;
        return true;
    });
    if (!acts) return false;
    drop_pending(DropQueued::no);
    Json payload = Json::object();
    payload["request"] = request;
    journal("turn_interrupted", std::move(payload));
    auto handle = cx();
    auto engine_sid = acp_sid();
    if (handle && engine_sid && !handle->notify("session/cancel", cancel_params(*engine_sid)))
        log::warn(target, "agents: {} interrupt cancel: {}", sid, send_failure());
    recompute_state();
    sink->changed(summary());
    interrupt.notify_one();
    return true;
}

std::expected<bool, std::string> Session::interrupt_owner_input(const std::string& input) {
    const TurnOrigin origin{TurnOrigin::OwnerInput{input}};
    struct Found {
        bool queued = false;
        bool pending = false;
        bool running = false;
    };
    auto found = inner.with([&](Inner& in) -> std::expected<Found, std::string> {
        if (is_final(in.state)) return Found{};
        Found at{.queued = std::any_of(in.queue.begin(), in.queue.end(),
                                       [&](const QueuedInput& entry) { return entry.origin == origin; }),
                 .pending = in.dispatching == origin,
                 .running = in.busy && in.turn_origin == origin && !in.turn_ending};
        if (!at.queued && !at.pending && !at.running) return at;
        if (at.queued || at.pending) {
            if (auto receipt = sink->input_receipt(sid, origin, cancelled_facts); !row_of(cancel_found(receipt)).settled)
                return std::unexpected(std::move(receipt.error().sentence));
        }
        remove_origin(in, origin);
        if (at.pending || at.running) {
            in.cancelling = true;
            in.cancel_requested = true;
            in.interrupted_turn = in.turn_no;
        }
        return at;
    });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->queued && !found->pending && !found->running) return false;
    // A taken input is stopped by its dispatch; a running one by the engine.
    if (found->running && !found->pending) {
        drop_pending(DropQueued::no);
        auto handle = cx();
        auto engine_sid = acp_sid();
        if (handle && engine_sid && !handle->notify("session/cancel", cancel_params(*engine_sid)))
            return std::unexpected(fmt::format("cancel private input: {}", send_failure()));
        interrupt.notify_one();
    }
    recompute_state();
    sink->changed(summary());
    return true;
}

void Session::settle_cancelled_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                    const std::optional<TurnAck>& ack) {
    const auto* request = origin.request();
    if (session->sink->recovery_version() != 0 && ack && request != nullptr && ack->request == request->request &&
        ack->turn != 0) {
        auto reply = session->scrubbed(ReplyFact{.request = request->request,
                                                 .turn = ack->turn,
                                                 .attempt = request->attempt,
                                                 .context_supplied = std::nullopt,
                                                 .text = "",
                                                 .completion_text = std::nullopt,
                                                 .stop_reason = "failed",
                                                 .reason = std::string{cancelled_unstarted}});
        session->persist_result(origin, reply);
        session->report_reply_fact(std::move(reply));
    }
    refuse_unstarted_turn(session, origin, std::string{cancelled_unstarted});
}

LatchState Session::store_latch() const {
    return inner.with([](const Inner& in) {
        if (in.cancel_latch) return LatchState::cancel_latch;
        if (in.recovery_required) return LatchState::receipt_latch;
        if (!in.unsaved_results.empty()) return LatchState::unsaved_results;
        if (!in.unsaved_cancels.empty() || in.unsent_cancel_owed) return LatchState::unsaved_cancels;
        return LatchState::none;
    });
}

std::expected<void, std::string> Session::save_cancellations() {
    bool shown = false;
    std::vector<TurnOrigin::Request> reported;
    auto saved = inner.with([&](Inner& in) -> std::expected<void, std::string> {
        // The detail follows only while it still shows this failure's text.
        const auto show = [&](std::optional<std::string> text) {
            if (in.unsaved_cancel_text && in.detail == in.unsaved_cancel_text && in.detail != text) {
                in.detail = text ? std::optional{scrubbed(*text)} : std::nullopt;
                in.raise_revision();
                shown = true;
            }
            in.unsaved_cancel_text = std::move(text);
        };
        const auto refused = [&](std::string text) {
            show(text);
            return std::unexpected(std::move(text));
        };
        while (!in.unsaved_cancels.empty()) {
            auto receipt = sink->input_receipt(sid, in.unsaved_cancels.front(), cancelled_facts);
            // An input answered meanwhile (its turn started, or another path
            // ended it) has its answer: its cancel goes untold.
            const auto& row = row_of(cancel_found(receipt));
            if (!row.settled) return refused(std::move(receipt.error().sentence));
            const auto dropped = std::ranges::find(in.cancel_reports, in.unsaved_cancels.front());
            if (dropped != in.cancel_reports.end()) {
                if (row.reports) reported.push_back(*dropped->request());
                in.cancel_reports.erase(dropped);
            }
            in.unsaved_cancels.erase(in.unsaved_cancels.begin());
        }
        if (in.unsent_cancel_owed) {
            if (auto failure = sink->cancel_unsent(sid)) return refused(std::move(*failure));
            in.unsent_cancel_owed = false;
        }
        show(std::nullopt);
        return {};
    });
    if (shown) sink->changed(summary());
    // A dropped request whose cancellation is saved now is answered now.
    for (const auto& request : reported) report_unstarted_failure(request);
    return saved;
}

bool Session::finish_latched_cancel(const std::shared_ptr<Session>& session) {
    enum class Step { none, ended, kept, saved, answered };
    std::optional<CancelLatch> latch;
    const auto step = session->inner.with([&](Inner& in) {
        latch = std::exchange(in.cancel_latch, std::nullopt);
        if (!latch) return Step::none;
        if (is_final(in.state)) return Step::ended;
        auto receipt = session->sink->input_receipt(session->sid, latch->origin, cancelled_facts);
        const auto& row = row_of(cancel_found(receipt));
        if (!row.settled) {
            // The detail follows only while it still shows this latch's text.
            if (in.detail == latch->message) {
                in.detail = session->scrubbed(receipt.error().sentence);
                in.raise_revision();
            }
            latch->message = std::move(receipt.error().sentence);
            in.cancel_latch = std::move(latch);
            return Step::kept;
        }
        if (in.detail == latch->message) {
            in.detail.reset();
            in.raise_revision();
        }
        // Only a hold this latch set; a refresh or another latch may hold it too.
        if (latch->hold_set && !in.recovery_required && in.unsaved_results.empty()) in.queue_hold = false;
        in.dispatching.reset();
        in.dispatch_flag = false;
        in.cancel_requested = false;
        in.busy = false;
        in.cancelling = false;
        return row.reports ? Step::saved : Step::answered;
    });
    switch (step) {
    case Step::none:
    case Step::kept:
        return false;
    case Step::ended:
        return true;
    case Step::saved:
        settle_cancelled_turn(session, latch->origin, latch->turn_ack);
        break;
    case Step::answered:
        // Its turn or another path's ending answers the request: the
        // session reports nothing of it, and goes on with its queue.
        release_answered_turn(session);
        break;
    }
    session->sink->changed(session->summary());
    return true;
}

bool Session::take_receipt_latch(const std::shared_ptr<Session>& session) {
    const auto latched = [](const Inner& in) { return in.recovery_required && !in.busy && !in.cancelling; };
    if (!session->inner.with(latched)) return false;
    static_cast<void>(retry_unsaved_results(session));
    return session->inner.with([&](Inner& in) {
        if (!latched(in) || !in.unsaved_results.empty()) return false;
        // The queue stays held: the restart replaces this session.
        in.recovery_required = false;
        return true;
    });
}

}  // namespace corvane::agents::session
