#include "machine/loop.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/linux.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "clock/clock.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/beat.h"
#include "machine/handout.h"
#include "machine/identity.h"
#include "machine/presence.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::machine {

namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock::time_point;

constexpr std::string_view loop_log = "corvane::machine";
constexpr std::uint64_t largest_platform_id = 9'007'199'254'740'991;

std::unexpected<RegisterError> register_failed(std::string text) {
    return std::unexpected(RegisterError{.kind = RegisterError::Kind::failed, .text = std::move(text)});
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// `machine`.`id` when it can be a platform id.
std::optional<std::uint64_t> platform_id(const Json& data) {
    const Json* machine = member(data, "machine");
    const auto id = machine != nullptr ? whole(member(*machine, "id")) : std::nullopt;
    if (!id || *id == 0 || *id > largest_platform_id) return std::nullopt;
    return id;
}

// What a good registration answered, kept while `run` is current.
void keep_registration(framework::App& app, MachineState& state, std::uint64_t run, const Json& data) {
    if (!state.store_registration(run, platform_id(data))) return;
    if (const auto interval = whole(member(data, "heartbeat_interval"))) state.store_interval(*interval);
    if (auto* handout = app.try_state<AgentsHandout>()) {
        handout->agents_max.store(std::min(whole(member(data, "agents_max")).value_or(0), most_agents));
        handout->app_update_requeue.store(is_true(member(data, "app_update_requeue")));
    }
    if (const auto& words = state.owners().set_server_words) {
        const Json* pending = member(data, "startup_pending");
        words(pending != nullptr && pending->is_boolean() ? std::optional<bool>{pending->get<bool>()} : std::nullopt);
    }
    if (const auto& stopped_work = state.owners().stopped_work) stopped_work(is_true(member(data, "stopped_work")));
    if (const Json* machine = member(data, "machine"))
        if (const Json* name = member(*machine, "name"); name != nullptr && name->is_string())
            state.set_name(name->get<std::string>());
    state.registered.store(true);
}

ActivityState read_activity(framework::App& app) {
    auto* probe = app.try_state<activity::linux::Probe>();
    const auto reading = probe != nullptr ? probe->read() : std::nullopt;
    if (!reading) return ActivityState::unknown;
    const bool away = reading->locked || reading->idle_seconds >= static_cast<std::uint64_t>(idle_after.count());
    return away ? ActivityState::idle : ActivityState::active;
}

std::chrono::seconds next_interval(MachineState& state, bool rereport) {
    if (!rereport) return state.effective_interval(state.link());
    const auto& live_sessions = state.owners().live_sessions;
    return live_sessions && live_sessions() > 0 ? rereport_with_sessions : rereport_without_sessions;
}

// Gathers a burst of kicks into one beat: it ends 1.5 s after the last
// kick or 5 s after the first, not before the timing's gap after the last
// beat; a beat-now ends it at once (the beat still keeps the fast timing's
// gap after the one before).
boost::asio::awaitable<void> settle_kicks(MachineState& state, std::optional<Steady> last_beat) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& clock = state.clock();
    const Steady first = clock.monotonic_now();
    Steady last = first;
    bool fast_seen = false;
    for (;;) {
        if (state.take_kick_now()) co_return;
        fast_seen = state.take_link_changed() || fast_seen;
        const bool fast = state.link().has_value() || state.socket_contract() == 0 || fast_seen;
        const auto left = kick_wait(fast ? fast_timing : slow_timing, first, last, last_beat, clock.monotonic_now());
        if (!left) co_return;
        const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(*left, settle_step);
        const auto woke = co_await (clock.sleep(step) || state.kick_notifier().notified());
        if (woke.index() == 1) last = clock.monotonic_now();
    }
}

// Whatever asked for it, an online beat starts no sooner after the one
// before than the fast timing allows: a beat-now ends the settle window, not
// this gap. Answers whether it waited.
boost::asio::awaitable<bool> wait_out_gap(MachineState& state, std::optional<Steady> last_beat) {
    if (!last_beat) co_return false;
    auto& clock = state.clock();
    const auto due = *last_beat + fast_timing.after_beat;
    const auto now = clock.monotonic_now();
    if (due <= now) co_return false;
    co_await clock.sleep(due - now);
    co_return true;
}

// How a wait for the next beat ended.
enum class Waited { beat, kicked, jumped, ended };

boost::asio::awaitable<Waited> wait_for_beat(framework::App& app, MachineState& state, std::uint64_t run,
                                             std::chrono::system_clock::time_point deadline) {
    auto& runtime = app.state<rt::Runtime>();
    for (;;) {
        const clock::Tick tick = co_await clock::tick_toward(state.clock(), deadline, &state.kick_notifier());
        if (std::holds_alternative<clock::Due>(tick)) co_return Waited::beat;
        if (std::holds_alternative<clock::Woken>(tick)) co_return Waited::kicked;
        if (const auto* jumped = std::get_if<clock::Jumped>(&tick)) {
            log::warn(loop_log,
                      "machine: clock advanced {}s across a tick (system slept?) — re-reporting live sessions before "
                      "the next beat",
                      std::chrono::duration_cast<std::chrono::seconds>(jumped->elapsed).count());
            co_return Waited::jumped;
        }
        const auto seen = co_await rt::blocking(runtime, [&app] { return read_activity(app); });
        if (state.activity.exchange(static_cast<std::uint8_t>(seen)) != static_cast<std::uint8_t>(seen))
            co_return Waited::beat;
        if (state.generation.load() != run) co_return Waited::ended;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<void, RegisterError>> register_machine(framework::App& app, std::uint64_t run) {
    auto& state = app.state<MachineState>();
    auto& auth = app.state<auth::AuthState>();
    auto token = bearer(app);
    if (!token) co_return register_failed(std::move(token.error()));
    const auto* client = state.client();
    if (client == nullptr) co_return register_failed("register request failed: no HTTP client");
    net::HttpRequest request{
        .method = net::Method::post,
        .url = auth.api_base() + std::string{register_path},
        .headers = {{.name = "Authorization", .value = "Bearer " + *token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .body = register_body(state.machine_uid(), state.app_version()).dump(),
    };
    auto response = co_await client->send(std::move(request));
    if (!response) co_return register_failed(fmt::format("register request failed: {}", net::to_message(response.error())));
    if (state.note_status(response->status, response->headers)) co_return register_failed("register throttled (HTTP 429)");
    if (response->status == 401) co_return std::unexpected(RegisterError{.kind = RegisterError::Kind::unauthorized});
    auto parsed = json::parse(response->body);
    const Json body = parsed ? std::move(*parsed) : Json{};
    const bool ok = response->status >= 200 && response->status <= 299 && is_true(member(body, "status"));
    if (!ok) {
        const Json* error = member(body, "error");
        co_return register_failed(fmt::format("{} (HTTP {})",
                                              error != nullptr && error->is_string() ? error->get<std::string>()
                                                                                     : std::string{"register refused"},
                                              response->status));
    }
    const Json* data = member(body, "data");
    keep_registration(app, state, run, data != nullptr ? *data : Json{});
    co_return std::expected<void, RegisterError>{};
}

void on_auth_changed(framework::App& app, bool signed_in) {
    auto* state = app.try_state<MachineState>();
    if (state == nullptr) return;
    if (signed_in) {
        if (state->running.exchange(true)) return;
        const std::uint64_t run = ++state->generation;
        rt::tasks_of<machine::MachineState>(app.state<rt::Runtime>()).spawn("machine: heartbeat", run_loop(app, run));
        return;
    }
    if (!state->running.exchange(false)) return;
    ++state->generation;
    if (const auto& forget = state->owners().setup_forget) forget();
    headless::managed::clear(app);
    state->registered.store(false);
    state->forget_registration();
    state->set_socket_contract(0);
    state->set_socket_interval(0);
    static_cast<void>(state->swap_presence(reconnecting));
    app.emit(std::string{changed_event}, nullptr);
}

boost::asio::awaitable<void> run_loop(framework::App& app, std::uint64_t run) {
    auto& state = app.state<MachineState>();
    auto& auth = app.state<auth::AuthState>();
    auto& clock = state.clock();
    const auto ended = [&state, run] { return state.generation.load() != run; };
    std::string last_error;
    std::optional<Steady> last_beat;
    bool rereport = false;

    for (;;) {
        // 1, 2.
        if (ended()) co_return;
        if (!state.registered.load()) {
            co_await wait_out_throttle(state);
            if (ended()) co_return;
            auto registered = co_await register_machine(app, run);
            if (ended()) co_return;
            if (registered) {
                note_healthy(app, run, last_error);
            } else {
                if (registered.error().kind == RegisterError::Kind::unauthorized) {
                    if (last_error.empty()) log::info(loop_log, "machine: register 401 — refreshing access token");
                    // Success or not, the next attempt comes after the wait.
                    static_cast<void>(co_await auth::refresh(auth));
                    if (ended()) {
                        log::info(loop_log, "machine: signed out — heartbeat stopped");
                        co_return;
                    }
                    note_failing(app, run, last_error, "register failed: unauthorized (HTTP 401)");
                } else {
                    note_failing(app, run, last_error, "register failed: " + registered.error().text);
                }
                co_await clock.sleep(register_retry);
                continue;
            }
        }

        // 3, 4, 5.
        const auto deadline = clock.wall_now() + next_interval(state, rereport);
        const Waited waited = co_await wait_for_beat(app, state, run, deadline);
        // A kick that wakes a loop its sign-in has left belongs to the next
        // sign-in's loop, which may already be waiting on the same notifier.
        if (waited == Waited::ended || ended()) {
            if (waited == Waited::kicked) state.wake();
            co_return;
        }
        if (waited == Waited::jumped) rereport = true;
        if (waited == Waited::kicked && !rereport) {
            co_await settle_kicks(state, last_beat);
            if (ended()) {
                state.wake();
                co_return;
            }
        }

        // 6.
        if (rereport) {
            LiveReports reported;
            if (state.owners().report_live) reported = co_await state.owners().report_live();
            if (ended()) co_return;
            if (reported.failed > 0) {
                note_failing(app, run, last_error,
                             fmt::format("wake: {} of {} live session report(s) not yet delivered — beat deferred",
                                         reported.failed, reported.delivered + reported.failed));
                continue;
            }
            rereport = false;
        }

        // 7. The gap after the beat before, whatever asked for this one.
        const bool waited_gap = co_await wait_out_gap(state, last_beat);
        if (ended()) co_return;
        // What asked during the wait is served by this beat, whose facts
        // are gathered after it.
        if (waited_gap) {
            static_cast<void>(state.take_kick_now());
            static_cast<void>(state.kick_notifier().take_permit());
        }
        co_await wait_out_throttle(state);
        // Once the quit said goodbye, an online beat would undo it.
        if (ended() || state.goodbye_sent.load()) co_return;
        static_cast<void>(state.take_link_changed());
        last_beat = clock.monotonic_now();
        auto outcome = co_await beat(app, BeatStatus::online);
        if (!outcome && outcome.error().kind == BeatError::Kind::unauthorized) {
            if (last_error.empty()) log::info(loop_log, "machine: heartbeat 401 — refreshing access token");
            auto refreshed = co_await auth::refresh(auth);
            if (refreshed) {
                outcome = co_await beat(app, BeatStatus::online);
            } else {
                if (ended()) {
                    log::info(loop_log, "machine: signed out — heartbeat stopped");
                    co_return;
                }
                outcome = std::unexpected(BeatError{.kind = BeatError::Kind::failed,
                                                    .text = "token refresh failed: " + auth::to_message(refreshed.error())});
            }
        }
        if (outcome) {
            if (ended()) co_return;
            co_await dispatch(app, run, last_error, outcome->reply, outcome->context);
            continue;
        }
        switch (outcome.error().kind) {
            case BeatError::Kind::not_found:
                state.registered.store(false);
                state.forget_registration();
                set_presence(app, reconnecting);
                break;
            case BeatError::Kind::unauthorized:
                note_failing(app, run, last_error, "heartbeat failed: still unauthorized after refresh");
                break;
            case BeatError::Kind::failed: note_failing(app, run, last_error, "heartbeat failed: " + outcome.error().text); break;
        }
    }
}

}  // namespace corvane::machine
