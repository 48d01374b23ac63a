/*
 * Keeps one websocket open for the signed-in user and applies what the server pushes.
 * on_auth_changed starts or stops a task whose loop, run_task, lets run_once connect, authenticate
 * and stay in live until something ends the connection; the kind of end decides the next wait. A
 * generation number, raised at every start and stop, makes late work of an older task void, while
 * a StopSignal wakes it. down_since_, guarded by link_mutex_, says since when the link is down,
 * and watch_grace tells the machine once that has lasted too long.
 */
#include "realtime/realtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.h"
#include "auth/state.h"
#include "clock/clock.h"
#include "framework/app.h"
#include "log/log.h"
#include "net/websocket.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/words.h"
#include "ua/ua.h"
#include "net/header_text.h"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace detail {

// Fired once; the flag keeps a wake-up that a losing branch of a race took
// from being lost to the waits after it.
struct StopSignal {
    // The flag is set before the wake-up, so a woken waiter, and one that looks only later, both
    // find it set.
    void fire() {
        fired.store(true);
        notify.notify_one();
    }
    // Never reset: each task gets a signal of its own.
    std::atomic<bool> fired{false};
    rt::Notify notify;
};

}  // namespace detail

namespace {

constexpr std::string_view log_target = "corvane::realtime";
constexpr std::string_view socket_path = "/ws/realtime/";

using detail::StopSignal;
using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Stop = std::shared_ptr<StopSignal>;
using Received = std::expected<net::WebSocketMessage, net::WebSocketError>;
using Sent = std::expected<void, net::WebSocketError>;
// What ended one wait of the live phase: a frame (none once the reader is
// gone), the end of a clock step, or the stop.
using LiveEvent = std::variant<std::optional<Received>, std::monostate, std::monostate>;

// A send running as its own task; `result` is set before `finished`.
struct PendingSend {
    // Empty until the send has ended; send_text moves it out.
    std::optional<Sent> result;
    // Must be read as true before `result` is touched, because another task writes the result.
    std::atomic<bool> finished{false};
    rt::Notify done;
};

// One open connection. The client's own waits are never cancelled from here:
// under Boost 1.81 cancelling an operation that runs on the client's strand
// can touch freed memory when it completes at that moment. A reader task
// takes every frame into a channel of ours instead, whose waits cancel
// safely, and dropping the connection ends the reader.
struct Connection {
    explicit Connection(net::WebSocket opened)
        : socket{std::make_shared<net::WebSocket>(std::move(opened))},
          inbox{std::make_shared<rt::UnboundedChannel<Received>>()} {}
    // A reader that comes back with one more frame finds the inbox closed; its send fails and it
    // returns.
    ~Connection() { inbox->close(); }
    // A copy would share the inbox, and the first of the two to go would close it for the other.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::shared_ptr<net::WebSocket> socket;  // the only strong owner: dropping it drops the connection
    std::shared_ptr<rt::UnboundedChannel<Received>> inbox;
    // The newest send. While it is unfinished no close may start: the
    // client takes one send or close at a time.
    std::shared_ptr<PendingSend> sending;
};
using Link = std::shared_ptr<Connection>;

// Moves frames from the socket to the inbox until the socket is dropped, the inbox is closed or a
// receive fails.
asio::awaitable<void> read_frames(std::weak_ptr<net::WebSocket> weak, std::shared_ptr<rt::UnboundedChannel<Received>> inbox) {
    for (;;) {
        std::optional<asio::awaitable<Received>> next;
        // The strong pointer lives only for this statement. Held across the wait, it would keep
        // the connection open after its owner let go.
        if (auto socket = weak.lock()) next.emplace(socket->receive());
        // The wait holds the connection's inner state, not the socket, so
        // the owner can still drop it.
        if (!next) co_return;
        Received received = co_await std::move(*next);
        // Noted before the move. The error itself is still put in the inbox, so the waiting side
        // learns why the frames stopped.
        const bool ended = !received;
        if (!inbox->send(std::move(received))) co_return;
        if (ended) co_return;
    }
}

// Runs as its own task, so a caller that stops waiting does not cancel the send. `pending` is
// shared because either side may finish first.
asio::awaitable<void> finish_send(asio::awaitable<Sent> sending, std::shared_ptr<PendingSend> pending) {
    pending->result = co_await std::move(sending);
    pending->finished.store(true);
    pending->done.notify_one();
}

// Tells a waiting closer that the close handshake finished.
asio::awaitable<void> finish_close(asio::awaitable<std::expected<void, net::WebSocketError>> closing,
                                   std::shared_ptr<rt::Notify> done) {
    (void)co_await std::move(closing);
    // The outcome of the close is dropped, since the closer only needs to know that it is over.
    done->notify_one();
}

asio::awaitable<void> stopped(Stop stop) {
    // Covers a stop that fired before this wait began, for example while a frame was being
    // handled.
    if (stop->fired.load()) co_return;
    co_await stop->notify.notified();
}

// The view points into `object`, which must outlive it unchanged. A missing key, a value that is
// not a string and a non-object all give none.
std::optional<std::string_view> text_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return std::string_view{found->get_ref<const std::string&>()};
}

// 5 gives 5, while -1, 5.0 and "5" give none.
std::optional<std::uint64_t> non_negative_integer(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // A value stored as signed is accepted too, once it is known not to be negative; the cast then
    // keeps it exact.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

Ended failed(std::string message) { return Ended{Ended::Kind::failed, std::move(message)}; }

// An "error" frame: a full server, or a refused authentication.
Ended refusal(const json::Value& frame) {
    const auto message = text_member(frame, "message");
    // The message text is the only sign of a full server, so this depends on the server's wording.
    if (message && message->find("Too many connections") != std::string_view::npos) return Ended{Ended::Kind::too_many};
    // Any other error frame lands here, also one without a message; run_task answers this kind by
    // trying a token refresh.
    return Ended{Ended::Kind::auth_refused};
}


}  // namespace

// These words appear in the retry lines that run_task logs.
std::string_view label(Ended::Kind kind) {
    static constexpr auto labels = text::words<Ended::Kind>({
        {Ended::Kind::closed, "closed"},
        {Ended::Kind::stalled, "stalled"},
        {Ended::Kind::slept, "slept"},
        {Ended::Kind::auth_refused, "auth_refused"},
        {Ended::Kind::too_many, "too_many"},
        {Ended::Kind::server_disconnect, "server_disconnect"},
        {Ended::Kind::shutdown, "shutdown"},
        {Ended::Kind::failed, "failed"},
    });
    return labels.to_word(kind);
}

// Keeps only the scheme, host and port of the origin. An https origin with port 8443 and path /app
// becomes wss with the same host and port and the path /ws/realtime/.
std::optional<std::string> ws_url(std::string_view api_origin) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = api_origin.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    // Cuts the blanks at both ends, which the URL parser would refuse. An origin of blanks alone
    // has already returned none.
    api_origin = api_origin.substr(first, api_origin.find_last_not_of(blanks) - first + 1);

    const auto parsed = boost::urls::parse_uri(api_origin);
    if (!parsed) return std::nullopt;
    std::string_view scheme;
    if (parsed->scheme_id() == boost::urls::scheme::http) {
        scheme = "ws";
    } else if (parsed->scheme_id() == boost::urls::scheme::https) {
        scheme = "wss";
    } else {
        return std::nullopt;
    }
    // The encoded form keeps the square brackets of an IPv6 address, so it can be put back into a
    // URL.
    const std::string host{parsed->encoded_host()};
    if (host.empty()) return std::nullopt;
    std::string url = fmt::format("{}://{}", scheme, host);
    // An origin may end in a bare colon, which counts as having a port; the second test keeps that
    // colon out of the result.
    if (parsed->has_port() && !parsed->port().empty()) url += fmt::format(":{}", std::string{parsed->port()});
    url += socket_path;
    return url;
}

std::string auth_frame(std::string_view token) {
    // The JSON library escapes the token, so a quote in it cannot break the frame.
    const nlohmann::ordered_json frame{{"type", "authenticate"}, {"token", token}, {"prefix", "bearer"}};
    return frame.dump();
}

// Rounds up, so a wait of 0.2 s is logged as 1 s and not as 0 s.
std::int64_t whole_seconds_up(nanoseconds wait) { return std::chrono::ceil<std::chrono::seconds>(wait).count(); }

// The base doubles with each retry, 1, 2, 4 seconds and so on up to the cap, and is then scaled by
// the jitter. Three retries with jitter 0.75 give 0.75 * 4 = 3 s, if the cap is not lower.
nanoseconds backoff(std::uint32_t retries, double jitter) {
    if (!(jitter >= 0.5)) jitter = 0.5;  // NaN too
    jitter = std::min(jitter, 1.0);
    // Zero retries count as one; without that the unsigned subtraction would wrap round.
    const std::uint32_t power = std::max<std::uint32_t>(retries, 1) - 1;
    const double cap = static_cast<double>(backoff_cap.count());
    // Large powers go straight to the cap. One near the top of the 32-bit range would turn
    // negative as an int and give a tiny base.
    const double base = power >= 64 ? cap : std::min(std::ldexp(1.0, static_cast<int>(power)), cap);
    return nanoseconds{static_cast<nanoseconds::rep>(std::llround(jitter * base * 1e9))};
}

// The task, its attempts and the grace watches. Everything here runs on the
// task's strand or on the thread of a sign-in change.
struct detail::Access {
    // False as soon as a stop or a newer start has raised the number; work that finds it false
    // must leave the shared state alone.
    static bool current(const RealtimeState& state, std::uint64_t generation) {
        return state.generation_.load() == generation;
    }

    // The caller may hold the task mutex.
    static void stop_task(RealtimeState& state, const RealtimeState::Task& task) {
        // Raised before the time is written. connected() and mark_down() compare the number under
        // the link mutex, so they either finish before the write below or see that they are
        // outdated. A stopped task can therefore not leave the link marked as up.
        ++state.generation_;
        {
            const std::lock_guard link{state.link_mutex_};
            state.down_since_ = state.clock_.wall_now();
        }
        // Comes last, so the task finds itself outdated when it wakes.
        task.stop->fire();
    }

    // Brings the task in line with the sign-in: keeps it for the same user, replaces it for
    // another, and stops it when there is none.
    static void changed(RealtimeState& state, bool signed_in) {
        std::optional<std::uint64_t> user;
        if (signed_in) {
            // A sign-in that names no user leaves this empty, which stops a running task just as a
            // sign-out does.
            if (auto context = state.auth_.context(); context && context->user_id) user = *context->user_id;
        }
        std::unique_lock lock{state.task_mutex_};
        if (state.task_) {
            // A new token for the same user does not disturb the connection; run_task reads the
            // context again at its next attempt.
            if (user && state.task_->user == *user) return;
            const RealtimeState::Task old = *std::exchange(state.task_, std::nullopt);
            stop_task(state, old);
        }
        if (!user) {
            lock.unlock();
            if (signed_in) log::warn(log_target, "realtime: the session names no user — not connecting");
            return;
        }
        // With generation 4 running, the stop above makes it 5 and this start 6. The new task and
        // its grace watch carry 6.
        const std::uint64_t generation = ++state.generation_;
        // One reading serves both down_since_ and the watch, because watch_grace recognises its
        // outage by comparing the two for equality.
        const WallTime now = state.clock_.wall_now();
        {
            const std::lock_guard link{state.link_mutex_};
            state.down_since_ = now;
        }
        auto stop = std::make_shared<StopSignal>();
        state.task_ = RealtimeState::Task{.stop = stop, .user = *user};
        // A close() that slips in between here and the spawns does no harm: it raises the
        // generation, and both new tasks check that number and leave.
        lock.unlock();
        rt::tasks_of<realtime::RealtimeState>(state.runtime_)
            .spawn("realtime.grace", watch_grace(state, now, generation));
        rt::tasks_of<realtime::RealtimeState>(state.runtime_)
            .spawn("realtime.link", run_task(state, generation, *user, std::move(stop)));
    }

    static void close(RealtimeState& state) {
        std::optional<RealtimeState::Task> taken;
        {
            // The task is taken out under the mutex, so a second close finds none and does
            // nothing.
            const std::lock_guard lock{state.task_mutex_};
            taken = std::exchange(state.task_, std::nullopt);
        }
        // Only signals the stop; it does not wait for the task to end.
        if (taken) stop_task(state, *taken);
    }

    // Waits for the grace time of one outage, known by its start `since`, and tells the machine if
    // the link is still down from that same outage.
    static asio::awaitable<void> watch_grace(RealtimeState& state, WallTime since, std::uint64_t generation) {
        const WallTime deadline = since + down_grace;
        for (;;) {
            const clock::Tick tick = co_await clock::tick_toward(state.clock_, deadline);
            if (std::holds_alternative<clock::Due>(tick)) break;
            // Each wait that ends before the deadline is used to let the watch of a stopped task
            // end early.
            if (!current(state, generation)) co_return;
        }
        if (!current(state, generation)) co_return;
        bool still_down = false;
        {
            const std::lock_guard link{state.link_mutex_};
            // Equality, not just being down: if the link came back and fell again the time
            // differs, and that later outage has a watch of its own.
            still_down = state.down_since_ == since;
        }
        // Without a machine, or with a socket contract of 0, nothing is signalled.
        if (!still_down || state.machine_ == nullptr || state.machine_->socket_contract() == 0) co_return;
        log::info(log_target, "realtime: down {}s — heartbeat on the server's cadence", down_grace.count());
        state.machine_->signal_link_changed();
    }

    // After an authenticated connection ended. A link already down keeps
    // its earlier time.
    static void mark_down(RealtimeState& state, std::uint64_t generation) {
        std::optional<WallTime> since;
        {
            const std::lock_guard link{state.link_mutex_};
            // The generation is compared under the link mutex, so the time that stop_task writes
            // is not replaced by an outdated task.
            if (current(state, generation) && !state.down_since_) {
                since = state.clock_.wall_now();
                state.down_since_ = since;
            }
        }
        // Starts a watch only if this call set the time, so an outage already being watched does
        // not get a second one.
        if (since)
            rt::tasks_of<realtime::RealtimeState>(state.runtime_)
                .spawn("realtime.grace", watch_grace(state, *since, generation));
    }

    static void connected(RealtimeState& state, std::uint64_t generation) {
        {
            const std::lock_guard link{state.link_mutex_};
            if (!current(state, generation)) return;
            // An empty value means the link is up; a grace watch still waiting will no longer find
            // its own time here.
            state.down_since_.reset();
        }
        // The heartbeat hears of the link before the line that says it is up.
        if (state.machine_ != nullptr && state.machine_->socket_contract() != 0) state.machine_->signal_link_changed();
        log::info(log_target, "realtime: connected");
    }

    static void pushed(RealtimeState& state, std::uint64_t generation, std::uint64_t user, const json::Value& frame) {
        // A frame that arrives after a user change is dropped, so it is not applied under the next
        // sign-in.
        if (!current(state, generation)) return;
        Ctx ctx{.user_id = user};
        if (state.machine_ != nullptr) {
            ctx.machine_uid = state.machine_->machine_uid();
            ctx.socket_contract = state.machine_->socket_contract();
        }
        if (state.routes_.declared_agents) ctx.declared_agents = state.routes_.declared_agents();
        // A frame for which route() gives nothing ends here without effect.
        if (auto routed = route(frame, ctx, state.routes_.readers)) apply(state.routes_, state.machine_, std::move(*routed));
    }

    // `url` and `options` are taken by value, because a coroutine's reference parameters could
    // dangle while it is suspended.
    static asio::awaitable<std::expected<Link, net::WebSocketError>> open(RealtimeState& state, std::string url,
                                                                           net::WebSocketOptions options) {
        auto opened = co_await net::WebSocket::connect(co_await asio::this_coro::executor, std::move(url), std::move(options));
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        auto link = std::make_shared<Connection>(std::move(*opened));
        // The reader starts at once, so frames that arrive before the handshake waits for them
        // queue up in the inbox. It is handed the socket to hold weakly.
        rt::tasks_of<realtime::RealtimeState>(state.runtime_)
            .spawn("realtime.read", read_frames(link->socket, link->inbox));
        co_return link;
    }

    // A close frame, waited for at most close_limit; the caller drops the
    // connection next, which ends a close still waiting for the peer.
    static asio::awaitable<void> send_close(RealtimeState& state, Link link) {
        using asio::experimental::awaitable_operators::operator||;
        // With a send still under way no close frame goes out, and the caller simply drops the
        // connection.
        if (link->sending && !link->sending->finished.load()) co_return;
        // Shared with finish_close, which may still be running when the time limit ends this wait.
        auto done = std::make_shared<rt::Notify>();
        rt::tasks_of<realtime::RealtimeState>(state.runtime_)
            .spawn("realtime.close", finish_close(link->socket->close(), done));
        (void)co_await (done->notified() || state.clock_.sleep(close_limit));
    }

    // A text frame, raced against the stop: a server that stops reading
    // holds the send, never the task (nor sign-out or quit with it). None
    // when the stop came first; the send then ends when the caller drops the
    // connection.
    static asio::awaitable<std::optional<Sent>> send_text(RealtimeState& state, Link link, std::string text, Stop stop) {
        using asio::experimental::awaitable_operators::operator||;
        auto pending = std::make_shared<PendingSend>();
        // Recorded before the send starts, so a send_close that follows an interrupted send can
        // see it.
        link->sending = pending;
        rt::tasks_of<realtime::RealtimeState>(state.runtime_)
            .spawn("realtime.send", finish_send(link->socket->send_text(std::move(text)), pending));
        (void)co_await (pending->done.notified() || stopped(stop));
        // The flag decides, not the branch that won: a send that finished just as the stop fired
        // still returns its result.
        if (!pending->finished.load()) co_return std::nullopt;
        co_return std::move(pending->result);
    }

    // The client tells a stream that ended without a close frame from a
    // failed read only by its error text, so both end as failed.
    static Ended handshake_end(const net::WebSocketError& error) {
        if (error.kind == net::WebSocketErrorKind::closed) return Ended{Ended::Kind::closed};
        return failed(net::to_message(error));
    }

    // The next JSON text frame before `deadline`, skipping everything else.
    static asio::awaitable<std::expected<json::Value, Ended>> next_json(RealtimeState& state, Link link,
                                                                        SteadyTime deadline, Stop stop) {
        using asio::experimental::awaitable_operators::operator||;
        for (;;) {
            // The remaining time is worked out again in each round, so skipped frames do not
            // extend the wait. With 10 s allowed, a frame skipped after 3 s leaves 7 s.
            const SteadyTime now = state.clock_.monotonic_now();
            if (now >= deadline) co_return std::unexpected(failed("handshake timed out"));
            // The frame is taken only after its wait has won the race.
            auto raced = co_await (link->inbox->ready() || state.clock_.sleep(deadline - now) || stopped(stop));
            // The sleep is over; the deadline test at the top of the loop then gives the timeout.
            if (raced.index() == 1) continue;
            if (raced.index() == 2) co_return std::unexpected(Ended{Ended::Kind::shutdown});
            auto received = link->inbox->try_receive();
            // Ready but without a frame: the inbox has been closed.
            if (!received) co_return std::unexpected(Ended{Ended::Kind::closed});
            if (!*received) co_return std::unexpected(handshake_end(received->error()));
            if ((*received)->kind != net::MessageKind::text) continue;
            auto parsed = json::parse((*received)->data);
            // Text that is not JSON falls through, and the loop waits for the next frame.
            if (parsed) co_return std::move(*parsed);
        }
    }

    // Two phases, each with its own time limit: wait until the server asks for authentication,
    // send the token, then wait for the verdict. Frames of other types are passed over in both.
    static asio::awaitable<std::expected<void, Ended>> handshake(RealtimeState& state, Link link, std::string token,
                                                                 std::uint64_t user, Stop stop) {
        SteadyTime deadline = state.clock_.monotonic_now() + attempt_timings.handshake_wait;
        for (;;) {
            auto frame = co_await next_json(state, link, deadline, stop);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            const auto type = text_member(*frame, "type");
            // The token goes out only once the server has asked for it.
            if (type == "auth_required") break;
            if (type == "error") co_return std::unexpected(refusal(*frame));
            if (type == "disconnect") co_return std::unexpected(Ended{Ended::Kind::server_disconnect});
        }
        // Named first: GCC 12 mishandles string temporaries inside co_await.
        std::string answer = auth_frame(token);
        auto sent = co_await send_text(state, link, std::move(answer), stop);
        if (!sent) co_return std::unexpected(Ended{Ended::Kind::shutdown});
        if (!*sent) co_return std::unexpected(failed(net::to_message(sent->error())));

        // A fresh limit, so a slow first phase does not shorten the wait for the verdict.
        deadline = state.clock_.monotonic_now() + attempt_timings.handshake_wait;
        for (;;) {
            auto frame = co_await next_json(state, link, deadline, stop);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            const auto type = text_member(*frame, "type");
            if (type == "auth_success") {
                // The server must name the user this task was started for. An absent or malformed
                // user_id compares unequal to any number and counts as a refusal.
                if (non_negative_integer(*frame, "user_id") == user) co_return std::expected<void, Ended>{};
                co_return std::unexpected(Ended{Ended::Kind::auth_refused});
            }
            if (type == "error") co_return std::unexpected(refusal(*frame));
            if (type == "disconnect") co_return std::unexpected(Ended{Ended::Kind::server_disconnect});
        }
    }

    // One sleep of the ping clock: toward the next ping, at most one clock
    // step, measured on the wall clock to notice a suspend.
    struct Step {
        // Kept to compare how far the wall clock really moved with what was planned.
        WallTime wall_start;
        nanoseconds planned;
        // On the monotonic clock, so setting the wall clock does not stretch or cut the sleep.
        SteadyTime end;
    };
    static Step begin_step(const rt::Clock& time, WallTime next_ping) {
        const WallTime wall = time.wall_now();
        // If the longest step were 10 s, a ping 25 s away would be reached in steps of 10, 10 and
        // 5 s. A ping already due gives a step of zero, which ends at once.
        const nanoseconds planned =
            std::clamp<nanoseconds>(next_ping - wall, nanoseconds::zero(), clock::longest_step);
        return Step{wall, planned, time.monotonic_now() + planned};
    }

    // Serves an authenticated connection until it ends, and returns why. Each round takes one
    // event: a frame, the end of a clock step or the stop. Pings, the silence limit and the
    // suspend test are handled only at the end of a step.
    static asio::awaitable<Ended> live(RealtimeState& state, Link link, std::uint64_t generation, std::uint64_t user,
                                       Stop stop) {
        using asio::experimental::awaitable_operators::operator||;
        rt::Clock& time = state.clock_;
        SteadyTime last_text = time.monotonic_now();
        WallTime next_ping = time.wall_now() + attempt_timings.ping_interval;
        // The step keeps its end across frames; a frame whose wait loses the
        // race stays in the inbox, and a fired stop stays fired.
        Step step = begin_step(time, next_ping);
        // The race always hands a queued frame to the receive, so what is
        // ready already is taken in a random order first: a steady stream of
        // frames must not hold back our pings or the stop.
        std::minstd_rand random{std::random_device{}()};
        std::array<std::size_t, 3> order{0, 1, 2};
        for (;;) {
            const SteadyTime now = time.monotonic_now();
            // Never negative: a step that ended while a frame was handled leaves zero, which
            // counts as ready below.
            const nanoseconds remaining = step.end > now ? step.end - now : nanoseconds::zero();
            // Two of the alternatives have the same type, so events are built and told apart by
            // index.
            std::optional<LiveEvent> raced;
            std::ranges::shuffle(order, random);
            for (const std::size_t source : order) {
                if (source == 0) {
                    if (auto queued = link->inbox->try_receive()) raced.emplace(std::in_place_index<0>, std::move(queued));
                } else if (source == 1) {
                    if (remaining == nanoseconds::zero()) raced.emplace(std::in_place_index<1>);
                } else if (stop->fired.load()) {
                    raced.emplace(std::in_place_index<2>);
                }
                if (raced) break;
            }
            if (!raced) {
                // The frame is taken only after its wait has won: the race
                // drops a losing branch's result, even a frame it took.
                auto woke = co_await (link->inbox->ready() || time.sleep(remaining) || stopped(stop));
                // May hold no frame when the inbox was closed; that case is handled below as a
                // closed connection.
                if (woke.index() == 0) raced.emplace(std::in_place_index<0>, link->inbox->try_receive());
                else if (woke.index() == 1) raced.emplace(std::in_place_index<1>);
                else raced.emplace(std::in_place_index<2>);
            }
            if (raced->index() == 2) {
                // Only the stop sends a close frame here; the other ends return and let the
                // connection drop.
                co_await send_close(state, link);
                co_return Ended{Ended::Kind::shutdown};
            }
            if (raced->index() == 0) {
                auto received = std::get<0>(std::move(*raced));
                if (!received || !*received) co_return Ended{Ended::Kind::closed};
                if ((*received)->kind != net::MessageKind::text) continue;
                // Set before parsing, so even text that is not JSON counts as a sign of life.
                // Binary frames, skipped above, do not.
                last_text = time.monotonic_now();
                auto parsed = json::parse((*received)->data);
                if (!parsed) continue;
                const auto type = text_member(*parsed, "type");
                if (type == "ping") {
                    std::string pong{R"({"type":"pong"})"};
                    auto sent = co_await send_text(state, link, std::move(pong), stop);
                    // No result means the stop came first, while a result holding an error means
                    // the connection is gone. The ping below follows the same rule.
                    if (!sent) co_return Ended{Ended::Kind::shutdown};
                    if (!*sent) co_return Ended{Ended::Kind::closed};
                } else if (type == "message") {
                    pushed(state, generation, user, *parsed);
                } else if (type == "disconnect") {
                    co_return Ended{Ended::Kind::server_disconnect};
                }
                // Goes on with the same step, so frames do not push back the next ping.
                continue;
            }
            const WallTime wall = time.wall_now();
            // A wall clock that ran well past the plan points to a suspend, after which the old
            // connection is given up. A step planned for 10 s that took 60 s is 50 s over and ends
            // it if the tolerance is less.
            if (wall - step.wall_start > step.planned + jump_tolerance) co_return Ended{Ended::Kind::slept};
            // Measured on the monotonic clock, from the last text frame or from the start of this
            // phase.
            if (time.monotonic_now() - last_text >= attempt_timings.silence_limit) co_return Ended{Ended::Kind::stalled};
            if (wall >= next_ping) {
                std::string ping{R"({"type":"ping"})"};
                auto sent = co_await send_text(state, link, std::move(ping), stop);
                if (!sent) co_return Ended{Ended::Kind::shutdown};
                if (!*sent) co_return Ended{Ended::Kind::closed};
                // Counted from the end of the send, so a slow send does not make the next ping due
                // at once.
                next_ping = time.wall_now() + attempt_timings.ping_interval;
            }
            step = begin_step(time, next_ping);
        }
    }

    // How one attempt ended. Without a connected_at it never authenticated, and run_task then
    // leaves the link state and the retry count alone.
    struct Attempt {
        Ended ended;
        std::optional<SteadyTime> connected_at{};  // set when it authenticated
    };

    static asio::awaitable<Attempt> run_once(RealtimeState& state, std::string url, std::string token,
                                             std::uint64_t generation, std::uint64_t user, Stop stop) {
        using asio::experimental::awaitable_operators::operator||;
        net::WebSocketOptions options;
        // A control character could break the request header, so such an agent text is left out
        // and the connection is tried without it.
        if (const std::string_view agent = ua::ua(); !net::holds_header_control(agent))
            options.headers.emplace_back("User-Agent", std::string{agent});
        // Bounds the whole connect by time and by the stop; the branch that wins gives the index
        // tested below.
        auto raced = co_await (open(state, std::move(url), std::move(options)) ||
                               state.clock_.sleep(attempt_timings.connect_timeout) || stopped(stop));
        if (raced.index() == 2) co_return Attempt{Ended{Ended::Kind::shutdown}};
        if (raced.index() == 1) co_return Attempt{failed("connect timed out")};
        auto opened = std::get<0>(std::move(raced));
        if (!opened) co_return Attempt{failed(net::to_message(opened.error()))};
        // From here this coroutine owns the connection, and returning drops it.
        Link link = std::move(*opened);

        auto shaken = co_await handshake(state, link, std::move(token), user, stop);
        if (!shaken) {
            // Only a stop during the handshake sends a close frame; after a refusal or an error
            // the connection is just dropped.
            if (shaken.error().kind == Ended::Kind::shutdown) co_await send_close(state, link);
            co_return Attempt{std::move(shaken.error())};
        }
        connected(state, generation);
        // Taken after authentication, so time spent connecting does not count toward a stable
        // connection.
        const SteadyTime connected_at = state.clock_.monotonic_now();
        Ended ended = co_await live(state, link, generation, user, stop);
        co_return Attempt{std::move(ended), connected_at};
    }

    // The life of one task: attempt, classify the end, wait, and attempt again, until the stop
    // fires, the sign-in changes or the origin has no socket address.
    static asio::awaitable<void> run_task(RealtimeState& state, std::uint64_t generation, std::uint64_t user, Stop stop) {
        using asio::experimental::awaitable_operators::operator||;
        std::minstd_rand random{std::random_device{}()};
        std::uniform_int_distribution<std::uint32_t> sixteen_bits{0, 65535};
        std::uint32_t retries = 0;
        // Allows one token refresh per run of refusals; a successful authentication sets it back.
        bool refresh_tried = false;
        // The kind of end logged last. Repeats of it are not logged, so a long outage does not
        // fill the log.
        std::optional<Ended::Kind> last_logged;

        for (;;) {
            if (!current(state, generation)) break;
            // Read anew for each attempt, so a refreshed token or a changed API origin is used
            // from the next connection on.
            auto context = state.auth_.context();
            if (!context || context->user_id != user) break;
            auto url = ws_url(context->api_base);
            if (!url) {
                log::warn(log_target, "realtime: the API origin has no socket address — not connecting");
                break;
            }
            Attempt attempt = co_await run_once(state, std::move(*url), std::move(context->token), generation, user, stop);
            // Checked before the link is marked down, since after a stop its state no longer
            // belongs to this task.
            if (!current(state, generation)) break;
            if (attempt.connected_at) {
                mark_down(state, generation);
                refresh_tried = false;
                last_logged.reset();
                // Only a connection that lasted clears the count. A server that accepts and soon
                // drops each connection still meets growing waits.
                if (state.clock_.monotonic_now() - *attempt.connected_at >= stable_after) retries = 0;
            }
            const Ended::Kind kind = attempt.ended.kind;
            if (kind == Ended::Kind::shutdown) break;
            // The first refusal may only mean an expired token, so it is refreshed and, on
            // success, tried again without a wait.
            if (kind == Ended::Kind::auth_refused && !refresh_tried) {
                refresh_tried = true;
                if (last_logged != kind) {
                    last_logged = kind;
                    log::info(log_target, "realtime: closed ({}); retry in 0s", label(kind));
                }
                // A refresh that finds the sign-in gone changes it, which
                // stops this task through on_auth_changed.
                if (auto refreshed = co_await auth::refresh(state.auth_)) continue;
                // A failed refresh that left the sign-in in place goes on to the ordinary wait
                // below.
                if (!current(state, generation)) break;
            }

            // Stops at the maximum; wrapping to zero would start the backoff over.
            if (retries < std::numeric_limits<std::uint32_t>::max()) ++retries;
            // A full server gets a fixed wait. Otherwise the random number gives a jitter from 0.5
            // to 1: 32768 gives about 0.75, so a second retry waits about 1.5 s, if the cap
            // allows.
            const nanoseconds wait =
                kind == Ended::Kind::too_many
                    ? nanoseconds{too_many_wait}
                    : backoff(retries, 0.5 + 0.5 * static_cast<double>(sixteen_bits(random)) / 65535.0);
            // The kind is compared, not the message: a second failed connect with another error
            // text is not logged again.
            if (last_logged != kind) {
                last_logged = kind;
                if (kind == Ended::Kind::failed) {
                    log::info(log_target, "realtime: connect failed: {}; retry in {}s", attempt.ended.message,
                              whole_seconds_up(wait));
                } else {
                    log::info(log_target, "realtime: closed ({}); retry in {}s", label(kind), whole_seconds_up(wait));
                }
            }
            // The stop cuts the wait short, so a sign-out or quit is not held up by a long
            // backoff.
            auto waited = co_await (state.clock_.sleep(wait) || stopped(stop));
            if (waited.index() == 1) break;
        }
        log::info(log_target, "realtime: stopped");
    }

    static DownSince link(const RealtimeState& state) {
        const std::lock_guard link{state.link_mutex_};
        return state.down_since_;
    }
};

namespace {

// Gives none when the caller brought a clock, which the state then uses without owning it.
std::unique_ptr<rt::Clock> clock_unless_given(rt::Clock* given) {
    if (given != nullptr) return nullptr;
    return std::make_unique<rt::SystemClock>();
}

}  // namespace

// The link counts as down from construction on, before any sign-in. Members are initialised in
// their declaration order, so own_clock_ must be declared before clock_, and clock_ before
// down_since_.
RealtimeState::RealtimeState(RealtimeDeps deps)
    : auth_{deps.auth},
      runtime_{deps.runtime},
      own_clock_{clock_unless_given(deps.clock)},
      clock_{deps.clock != nullptr ? *deps.clock : *own_clock_},
      machine_{deps.machine},
      routes_{std::move(deps.routes)},
      down_since_{clock_.wall_now()} {}

RealtimeState::~RealtimeState() = default;

DownSince RealtimeState::link() const { return detail::Access::link(*this); }

void on_auth_changed(RealtimeState& state, bool signed_in) { detail::Access::changed(state, signed_in); }

void close(RealtimeState& state) { detail::Access::close(state); }

// Does nothing in an app that has no RealtimeState registered.
void on_auth_changed(framework::App& app, bool signed_in) {
    if (auto* state = app.try_state<RealtimeState>()) on_auth_changed(*state, signed_in);
}

void close(framework::App& app) {
    if (auto* state = app.try_state<RealtimeState>()) close(*state);
}

DownSince link(const framework::App& app) {
    if (const auto* state = app.try_state<RealtimeState>()) return state->link();
    // Without the state the link reads as down since the clock's epoch, an outage longer than any
    // grace time, and not as up.
    return WallTime{};
}

}  // namespace corvane::realtime
