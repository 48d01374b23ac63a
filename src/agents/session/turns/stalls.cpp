// Turns whose engine fell silent or took the platform's message into a turn
// of its own: their deadlines, the cancels that ask the engine to stop, and
// the failure of a turn whose engine did not answer the cancel.

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// Computes when a silent or absorbed turn is due and carries out the cancel. The deadline methods
// only read `inner` and return nothing when there is nothing to wait for. The two cancel methods
// mark the turn under the session mutex, then journal, log, notify the engine and publish the new
// summary outside it. The marks they leave decide the reply: a stall's interrupt_reason makes
// take_reply fail the turn, while `absorbed` leads to a reply built from the engine's last answer.
// fail_stalled ends a turn without waiting for the engine.
constexpr std::string_view stalls_log = "corvane::agents::session";

// Only the platform's unattended agents and personas are watched.
bool watched(const SessionAnchor& anchor) {
    return std::holds_alternative<SessionAnchor::Persona>(anchor.kind) ||
           std::holds_alternative<SessionAnchor::Agent>(anchor.kind);
}

// Drops fractions and turns negative spans into 0, so 2.9 s gives 2.
long long whole_secs(std::chrono::nanoseconds span) {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// JSON null stands for an owner's turn or no turn at all.
Json request_or_null(const std::optional<TurnOrigin>& origin) {
    const auto* request = origin ? origin->request() : nullptr;
    return request != nullptr ? Json(request->request) : Json(nullptr);
}

// Sends "session/cancel" when the session has a connection and an engine
// session; a failed send is logged as `what`, a missing one not at all.
void send_cancel(const Session& session, std::string_view what) {
    // The cancel is a notification, so no answer is waited for here.
    auto handle = session.cx();
    auto engine = session.acp_sid();
    if (!handle || !engine) return;
    Json params = Json::object();
    params["sessionId"] = *engine;
    if (!handle->notify("session/cancel", params))
        log::warn(stalls_log, "agents: {} {}: {}", session.sid, what,
                  acp::describe(acp::connection_ended_err("session/cancel")));
}

}  // namespace

// Minutes are used only when they come out even: 300 s gives "5 min", 90 s gives "90 s" and 0
// gives "0 s".
std::string silence_text(std::chrono::nanoseconds interval) {
    const auto secs = whole_secs(interval);
    if (secs >= 60 && secs % 60 == 0) return fmt::format("{} min", secs / 60);
    return fmt::format("{} s", secs);
}

std::optional<Instant> Session::stall_deadline() const {
    if (!watched(anchor)) return std::nullopt;
    return inner.with([](const Inner& in) -> std::optional<Instant> {
        if (in.state != State::running) return std::nullopt;
        // Counted from the last activity, so the deadline moves whenever the engine is active; a
        // caller must ask again instead of keeping an old value.
        return in.last_activity + in.limits.stall;
    });
}

std::optional<Instant> Session::absorbed_deadline() const {
    if (engine != engines::EngineId::claude || !watched(anchor)) return std::nullopt;
    return inner.with([](const Inner& in) -> std::optional<Instant> {
        // Once absorbed_cancel has set the flag there is no deadline, so the same turn is not
        // cancelled twice. take_absorbed_reply clears it.
        if (in.absorbed || !in.turn_origin || in.turn_origin->request() == nullptr) return std::nullopt;
        if (in.state != State::running || !in.absorb.quiet_since) return std::nullopt;
        return *in.absorb.quiet_since + in.limits.absorbed_deadline;
    });
}

void Session::stall_cancel_for(std::optional<std::string> reason) {
    const auto now = clock->monotonic_now();
    const auto [text, silent, request] = inner.with([&](Inner& in) {
        in.cancelling = true;
        std::string text = reason ? *reason : fmt::format("no output for {}", silence_text(in.limits.stall));
        // Set before the cancel goes out, so that however the engine then ends the turn,
        // take_reply finds the reason.
        in.interrupt_reason = text;
        // A request turn carries the reason in its reply. An owner's turn has no such reply, so
        // the text goes into the session's detail, scrubbed, and the revision is raised.
        const bool owner_turn = !in.turn_origin || in.turn_origin->request() == nullptr;
        if (owner_turn) {
            in.detail = scrubbed(text);
            in.raise_revision();
        }
        return std::tuple{std::move(text), whole_secs(now - in.last_activity), request_or_null(in.turn_origin)};
    });
    STALLED_TURNS.fetch_add(1);
    Json payload = Json::object();
    payload["silent_secs"] = silent;
    payload["request"] = request;
    journal("turn_stalled", std::move(payload));
    log::warn(stalls_log, "agents: {} turn stalled: {} \u2014 cancelling", sid, text);
    send_cancel(*this, "stall cancel");
    // Runs before summary() so that the sink is told of the state after the cancel.
    recompute_state();
    sink->changed(summary());
}

// Unlike a stall, this sets no interrupt_reason, because the turn is to close with an answer and
// not as a failure.
void Session::absorbed_cancel() {
    const auto now = clock->monotonic_now();
    const auto [armed, request] = inner.with([&](Inner& in) {
        in.cancelling = true;
        in.absorbed = true;
        // The quiet time may be gone by now, in which case 0 seconds are recorded.
        const auto armed = in.absorb.quiet_since ? whole_secs(now - *in.absorb.quiet_since) : 0;
        return std::pair{armed, request_or_null(in.turn_origin)};
    });
    Json payload = Json::object();
    payload["request"] = request;
    payload["armed_secs"] = armed;
    journal("turn_absorbed", std::move(payload));
    // Reading a number from JSON null would throw, so a turn without a request is logged as 0.
    log::warn(stalls_log, "agents: {} request {} was taken into the engine's own turn; closing it with its last answer",
              sid, request.is_null() ? 0 : request.get<std::uint64_t>());
    send_cancel(*this, "absorbed cancel");
    recompute_state();
    sink->changed(summary());
}

// Takes the session as a shared_ptr by value, which keeps it alive across the waits.
asio::awaitable<void> Session::fail_stalled(std::shared_ptr<Session> session, std::string kind, std::string reply_text,
                                            std::string failure_text) {
    // take_reply prefers interrupt_reason to the reason it is given. Left in place, the stall's
    // "no output for 5 min" would replace `reply_text`.
    session->inner.with([](Inner& in) {
        in.interrupt_reason.reset();
        in.busy = false;
    });
    Json payload = Json::object();
    payload["stop_reason"] = std::move(kind);
    session->journal("turn_end", std::move(payload));
    // The reply is taken, saved and reported before the session itself is failed. `reply_text` is
    // the last choice there: a stop note or an app update still goes first.
    co_await session->report_interrupted_reply(std::move(reply_text));
    co_await session->fail_with_tail(std::move(failure_text));
}

}  // namespace corvane::agents::session
