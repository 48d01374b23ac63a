// A session's failure, disk stop, resource mark and restart hand-over, and
// the drop of its pending work that closes and failures share.

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/lifecycle/pool.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view failure_log = "corvane::agents::session";
// fail_with_tail puts this between the message and the adapter's lines, and logged_part cuts at
// it. Both must use the same text, or the adapter's output would reach the log.
constexpr std::string_view tail_separator = " — ";
// The connection layer's text for an adapter whose output ended before the
// handshake; the adapter's own lines follow it.
constexpr std::string_view ended_before_open = "adapter connection ended before it opened";

// What the log may carry of a failure message: never the adapter's output.
std::string_view logged_part(std::string_view message) {
    // "start failed — a | b" is logged as "start failed". Without a separator, find gives npos and
    // the whole message stays.
    message = message.substr(0, message.find(tail_separator));
    if (const auto at = message.find(ended_before_open); at != std::string_view::npos)
        message = message.substr(0, at + ended_before_open.size());
    return message;
}

}  // namespace

void Session::mark_failed(std::string message) {
    // Scrubbed first, so the log line and the stored failure detail both come from the cleaned
    // text. `kept` is moved away only after the log line is written.
    auto kept = scrubbed(message);
    const auto text = kept.text();
    log::error(failure_log, "agents: {} failed: {}", sid, logged_part(text));
    set_state(State::failed, std::move(kept));
}

// Drops the queue directly in the caller's thread. fail_saved does the same work for coroutines,
// but awaits drop_queued so that the sink's writes can run elsewhere.
void Session::fail(std::string message) {
    drop_pending(DropQueued::yes);
    mark_failed(std::move(message));
}

asio::awaitable<void> Session::fail_saved(std::string message) {
    co_await drop_queued();
    mark_failed(std::move(message));
}

asio::awaitable<void> Session::fail_with_tail(std::string message) {
    std::vector<std::string> lines;
    {
        // The slot is held only for this block, since teardown locks `conn` again below. If a
        // teardown has already emptied the slot, the tail it saved in `inner` is used instead.
        auto slot = co_await conn.lock();
        if (slot->has_value())
            lines = kept_tail((*slot)->stderr_tail());
        else
            lines = inner.with([](const Inner& in) { return in.stderr_tail; });
    }
    if (!lines.empty()) message = fmt::format("{}{}{}", message, tail_separator, fmt::join(lines, " | "));
    co_await fail_saved(std::move(message));
    co_await teardown();
}

asio::awaitable<void> Session::end_helper(std::string message) {
    // The test and the clearing of `busy` share one access, so a close cannot slip in between. A
    // session that is final or closing keeps its own ending, and the message is dropped.
    const bool acts = inner.with([](Inner& in) {
        if (is_final(in.state) || in.closing) return false;
        in.busy = false;
        return true;
    });
    if (acts) co_await fail_with_tail(std::move(message));
}

bool Session::stop_for_disk(std::string_view reason, std::uint64_t free_bytes) {
    const bool acts = inner.with([&](Inner& in) {
        // Only a running turn that is not already ending can be stopped. Setting `cancelling` in
        // the same access makes a second call return false, so the cancel goes out once.
        if (is_final(in.state) || !in.busy || in.owner_dispatch || in.turn_ending || in.cancelling) return false;
        in.cancelling = true;
        in.interrupt_reason = std::string{reason};
        in.interrupted_turn = in.turn_no;
        // For a turn that answers a request the session's detail stays untouched; the reason is
        // then kept in `interrupt_reason` alone.
        const bool answers_request = in.turn_origin && in.turn_origin->request() != nullptr;
        if (!answers_request) {
            in.detail = scrubbed(reason);
            in.raise_revision();
        }
        return true;
    });
    if (!acts) return false;

    // Unlike the failure path, this passes DropQueued::no.
    drop_pending(DropQueued::no);
    Json payload = Json::object();
    payload["free_bytes"] = free_bytes;
    payload["reason"] = std::string{reason};
    journal("disk_stop", std::move(payload));
    log::warn(failure_log, "agents: {} {}; cancelling its turn", sid, reason);

    auto handle = cx();
    auto engine_sid = acp_sid();
    // Without a connection handle or an engine session id no cancel can be sent, but the steps
    // below still run and wake the waiter.
    if (handle && engine_sid) {
        Json params = Json::object();
        params["sessionId"] = *engine_sid;
        if (!handle->notify("session/cancel", params))
            log::warn(failure_log, "agents: {} disk-stop cancel: {}", sid,
                      acp::describe(acp::connection_ended_err("session/cancel")));
    }
    recompute_state();
    sink->changed(summary());
    // Comes last, when the cancel flag, the reason and the recomputed state are already in place
    // for whoever wakes.
    interrupt.notify_one();
    return true;
}

// Only marks the session; nothing is torn down here. With `closing` set, a later close_for or
// end_helper returns without acting, so this stop reason is not overwritten by theirs. close()
// does not test the flag and still works.
bool Session::mark_resources(std::string_view note) {
    return inner.with([&](Inner& in) {
        if (is_final(in.state) || in.closing) return false;
        in.stop = StopFact{.reason = "resources", .value = std::nullopt};
        in.closing = true;
        in.draining = true;
        in.stop_note = std::string{note};
        return true;
    });
}

std::vector<QueuedInput> Session::take_for_restart() {
    return inner.with([](Inner& in) {
        // Set in the same access that empties the queue, so no other user of `inner` sees the
        // queue taken but the session not draining.
        in.draining = true;
        // Moves the inputs out front first, the order accept_handoff keeps. The moved-from entries
        // stay in the queue until the clear below.
        std::vector<QueuedInput> taken{std::make_move_iterator(in.queue.begin()),
                                       std::make_move_iterator(in.queue.end())};
        in.queue.clear();
        return taken;
    });
}

}  // namespace corvane::agents::session
