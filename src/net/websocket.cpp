/*
 * Opens WebSocket connections, plain or over TLS, and receives, sends and closes on them.
 * `connect` splits the URL, checks the headers, resolves and opens the connection, then starts a
 * detached read loop. Later calls go through `on_strand`, so the inbox and `ended` are used on the
 * connection's strand without a lock. `take` hands out queued messages before it reports the
 * ending error, while sending and closing pick their path by `impl->plain`. Destroying a
 * `WebSocket` only posts a `drop` to the strand and does not wait for it.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "net/header_text.h"
#include "net/loggable_url.h"
#include "net/websocket_connection.h"

namespace corvane::net {

namespace ws_detail {

asio::awaitable<bool> cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Turns the peer's close frame into an error. A frame without a status leaves `code` empty, so no
// number is shown; code 1000 with reason "bye" reads "closed (1000): bye" in `to_message`.
WebSocketError closed_by(const websocket::close_reason& reason) {
    std::optional<std::uint16_t> code;
    if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
    return WebSocketError{WebSocketErrorKind::closed, std::string{reason.reason.data(), reason.reason.size()}, code};
}

}  // namespace ws_detail

namespace {

using namespace ws_detail;
using asio::use_awaitable;

// Makes an awaited operation hand back its error code as a value instead of throwing it.
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

std::optional<Target> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    Target target;
    if (u.scheme_id() == boost::urls::scheme::wss) {
        target.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::ws) {
        return std::nullopt;
    }
    target.host = u.host_address();
    if (target.host.empty()) return std::nullopt;
    target.port = u.has_port() ? std::string{u.port()} : std::string{target.tls ? "443" : "80"};
    target.host_header = u.encoded_host_and_port();
    // A request line needs a path, so an empty one becomes "/". The parts stay percent-encoded, as
    // they are sent.
    target.resource = u.encoded_path().empty() ? std::string{"/"} : std::string{u.encoded_path()};
    if (u.has_query()) {
        target.resource += '?';
        target.resource += u.encoded_query();
    }
    return target;
}

std::string_view kind_word(WebSocketErrorKind kind) {
    switch (kind) {
    case WebSocketErrorKind::invalid_request: return "invalid request";
    case WebSocketErrorKind::connect: return "could not connect";
    case WebSocketErrorKind::tls: return "TLS failed";
    case WebSocketErrorKind::upgrade: return "upgrade refused";
    case WebSocketErrorKind::closed: return "closed";
    case WebSocketErrorKind::io: return "connection failed";
    case WebSocketErrorKind::cancelled: return "cancelled";
    }
    return "failed";
}

// Runs `op` on the connection's strand. A cancellation of the caller
// reaches `op` on that strand: Asio would otherwise emit it into the other
// strand's operation from the caller's thread, racing its completion.
template <typename T>
asio::awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> op) {
    // Shared because a posted emit may still be waiting on the strand after this coroutine has
    // finished.
    auto inner = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    // Without a connected slot the caller has no means to cancel, and there is nothing to pass on.
    if (outer.is_connected()) {
        outer.assign([inner, strand](asio::cancellation_type type) {
            asio::post(strand, [inner, type] { inner->emit(type); });
        });
    }
    // Takes the handler off the caller's slot on every way out, an exception included, so a later
    // cancellation is not sent to an operation that is over.
    struct Detach {
        asio::cancellation_slot slot;
        ~Detach() {
            if (slot.is_connected()) slot.clear();
        }
    } detach{outer};
    // `op` runs on the strand, but the result resumes this coroutine on the caller's own executor.
    co_return co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(inner->slot(), use_awaitable));
}

}  // namespace

std::string to_message(const WebSocketError& error) {
    std::string text{kind_word(error.kind)};
    if (error.close_code) text += fmt::format(" ({})", *error.close_code);
    if (!error.message.empty()) text += fmt::format(": {}", error.message);
    return text;
}

namespace {

asio::awaitable<Done> open(std::shared_ptr<Connection> impl, Target target, WebSocketOptions options) {
    tcp::resolver resolver{impl->strand};
    // Uses the unbracketed host and the port as text; the result may hold several endpoints, which
    // are all passed on.
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
    if (resolve_error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect, resolve_error.message(), {}});
    }
    if (!target.tls) co_return co_await open_plain(impl, std::move(endpoints), std::move(target), std::move(options.headers));
    co_return co_await open_tls(impl, std::move(endpoints), std::move(target), std::move(options));
}

// Gives the next message, waiting if there is none. It loops because a wake-up only means that
// something may have changed.
asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> take(std::shared_ptr<Connection> impl) {
    for (;;) {
        // Looked at before `ended`, so messages that arrived ahead of a close are still delivered.
        if (!impl->inbox.empty()) {
            WebSocketMessage message = std::move(impl->inbox.front());
            impl->inbox.pop_front();
            co_return message;
        }
        // `ended` is copied and stays set, so each later call on the drained connection gets the
        // same error.
        if (impl->ended) co_return std::unexpected(*impl->ended);
        // Woken (or cancelled) through the error code, which says nothing more.
        (void)co_await impl->wake.async_wait(asio::as_tuple(use_awaitable));
        // Checked before looking at the queue again, so a cancelled wait
        // takes nothing from it.
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
    }
}

asio::awaitable<Done> send_on_strand(std::shared_ptr<Connection> impl, std::string text) {
    if (impl->ended) co_return std::unexpected(*impl->ended);
    if (impl->plain) co_return co_await write_plain(*impl, std::move(text));
    co_return co_await write_tls(*impl, std::move(text));
}

// A connection that already ended by a close counts as closed successfully, so closing after the
// peer did is no error. One that ended for another reason returns that error.
asio::awaitable<Done> close_on_strand(std::shared_ptr<Connection> impl) {
    if (impl->ended) {
        // The peer's close was already answered while reading.
        if (impl->ended->kind == WebSocketErrorKind::closed) co_return Done{};
        co_return std::unexpected(*impl->ended);
    }
    Done closed;
    if (impl->plain) {
        closed = co_await close_plain(*impl);
    } else {
        closed = co_await close_tls(*impl);
    }
    // When the closing handshake fails, the connection is dropped here and not left half open, and
    // the caller still gets the error.
    if (!closed) impl->drop();
    co_return closed;
}

}  // namespace

// Lets the public class name its state without showing `Connection`. A pointer to it converts to
// the shared `Connection` pointer the helpers take, with the same ownership.
struct WebSocket::Impl : Connection {
    using Connection::Connection;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_{std::move(impl)} {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    // Assigning to itself would otherwise move the live connection into `dropped` and lose it.
    if (this != &other) {
        // The old connection moves into a local, whose destructor drops it as for any other
        // `WebSocket`.
        WebSocket dropped{std::move(*this)};
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    // A moved-from object has no connection to drop.
    if (!impl_) return;
    // The reader holds the connection until its read fails; closing the
    // socket on the strand makes it fail now.
    asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

asio::awaitable<std::expected<WebSocket, WebSocketError>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                             WebSocketOptions options) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(WebSocketError{WebSocketErrorKind::invalid_request, "not a ws:// or wss:// address", {}});
    // All names and values are checked before any network work, so a refused header opens no
    // connection.
    for (const auto& [name, value] : options.headers) {
        if (name.empty() || holds_header_control(name) || name.find(':') != std::string::npos ||
            holds_header_control(value)) {
            co_return std::unexpected(
                WebSocketError{WebSocketErrorKind::invalid_request, "a header holds a control character", {}});
        }
    }
    log::debug(log_target, "websocket: connecting to {}", loggable_url(url));
    auto impl = std::make_shared<Impl>(executor);
    auto opened = co_await on_strand(impl->strand, open(impl, std::move(*target), std::move(options)));
    if (!opened) {
        log::debug(log_target, "websocket: {} {}", loggable_url(url), to_message(opened.error()));
        co_return std::unexpected(std::move(opened.error()));
    }
    impl->touch();
    // Started only once the opening succeeded, so no reader exists for a failed attempt. It must
    // come before the return, which moves `impl` away.
    asio::co_spawn(impl->strand, impl->plain ? read_loop_plain(impl) : read_loop_tls(impl), asio::detached);
    co_return WebSocket{std::move(impl)};
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> WebSocket::receive() {
    // `take` gets its own reference to the connection, so the state lives on during the wait even
    // if this object is moved or destroyed.
    return on_strand(impl_->strand, take(impl_));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::send_text(std::string text) {
    return on_strand(impl_->strand, send_on_strand(impl_, std::move(text)));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close() {
    return on_strand(impl_->strand, close_on_strand(impl_));
}

// Reads an atomic count of clock ticks, so it needs no strand. Relaxed order is enough, as the
// time stands alone and guards no other data.
std::chrono::steady_clock::time_point WebSocket::last_activity() const {
    return std::chrono::steady_clock::time_point{
        std::chrono::steady_clock::duration{impl_->last_activity.load(std::memory_order_relaxed)}};
}

}  // namespace corvane::net
