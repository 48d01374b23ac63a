// The session's side of a context-refresh hand-off: the refresh takes
// charge of a session, holds its queue until it is quiet, takes the queue
// when it retires, and on the successor holds the queue, gives it the
// hand-off context and activates it with the inputs the durable queue holds
// for it. Every operation holds `inner` for its whole body and never waits.

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"

namespace corvane::agents::session {

namespace {

// Quiet enough for the queue to be held or switched, the outbox aside.
bool quiet(const Inner& in) {
    return !in.busy && in.pending_permissions.empty() && in.steering_holds.empty() && !has_queued_recovery(in);
}

}  // namespace

void Session::manage_refresh(bool managed) {
    inner.with([&](Inner& in) { in.refresh_managed = managed; });
}

void Session::request_refresh() {
    inner.with([](Inner& in) {
        in.hold_requested = true;
        // Otherwise the turn end holds the queue once the session is idle.
        if (quiet(in)) in.queue_hold = true;
    });
}

bool Session::refresh_ready() const {
    return inner.with([&](const Inner& in) {
        if (!in.queue_hold || in.cancelling || !quiet(in)) return false;
        // Last, with the lock held: the outbox takes its own lock inside.
        return !sink->has_pending_reply(sid);
    });
}

std::vector<QueuedInput> Session::queued_refresh() const {
    return inner.with([](const Inner& in) { return std::vector<QueuedInput>{in.queue.begin(), in.queue.end()}; });
}

std::vector<QueuedInput> Session::retire_refresh() {
    return inner.with([](Inner& in) {
        in.draining = true;
        in.queue_hold = true;
        std::vector<QueuedInput> taken{std::make_move_iterator(in.queue.begin()), std::make_move_iterator(in.queue.end())};
        in.queue.clear();
        return taken;
    });
}

void Session::release_refresh(const std::shared_ptr<Session>& session) {
    session->inner.with([](Inner& in) {
        in.hold_requested = false;
        in.queue_hold = false;
    });
    retry_paced(session, true);
}

std::expected<bool, std::string> Session::stage_refresh_input(const nlohmann::ordered_json& content,
                                                              const TurnOrigin& origin) {
    return inner.with([&](const Inner& in) -> std::expected<bool, std::string> {
        // An activated successor has loaded its queue: a late input would never run.
        if (in.refresh_activated) return false;
        auto accepted = sink->accept_input(sid, content, origin);
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        return true;
    });
}

void Session::supply_refresh_context(std::optional<std::string> context) {
    inner.with([&](Inner& in) {
        if (!in.refresh_activated) in.pending_prefix = std::move(context);
    });
}

void Session::hold_refresh_activation() {
    inner.with([](Inner& in) {
        if (!in.refresh_activated) in.queue_hold = true;
    });
}

void Session::activate_refresh(const std::shared_ptr<Session>& session, context_refresh::RefreshState& refresh,
                               const RefreshSelector& select) {
    const bool activated = session->inner.with([&](Inner& in) {
        if (in.refresh_activated) return false;
        auto inputs = refresh.with_store([&](refresh_store::Store& store) { return select(store); });
        // What the session held before is the durable queue's to hand out.
        in.queue = std::deque<QueuedInput>{std::make_move_iterator(inputs.begin()), std::make_move_iterator(inputs.end())};
        in.refresh_activated = true;
        in.hold_requested = false;
        in.queue_hold = false;
        return true;
    });
    if (activated) retry_paced(session, true);
}

bool Session::refresh_identity_valid() const { return sink->refresh_identity_valid(summary()); }

}  // namespace corvane::agents::session
