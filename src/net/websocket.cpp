#include "net/websocket.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "net/loggable_url.h"
#include "net/header_text.h"

namespace corvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view log_target = "corvane::net";
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
    bool tls = false;
    std::string host;         // for resolving and the certificate check: no brackets
    std::string port;
    std::string host_header;  // host, and the port when the address names one
    std::string resource;     // path and query
};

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
    auto inner = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (outer.is_connected()) {
        outer.assign([inner, strand](asio::cancellation_type type) {
            asio::post(strand, [inner, type] { inner->emit(type); });
        });
    }
    struct Detach {
        asio::cancellation_slot slot;
        ~Detach() {
            if (slot.is_connected()) slot.clear();
        }
    } detach{outer};
    co_return co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(inner->slot(), use_awaitable));
}

asio::awaitable<bool> cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string to_message(const WebSocketError& error) {
    std::string text{kind_word(error.kind)};
    if (error.close_code) text += fmt::format(" ({})", *error.close_code);
    if (!error.message.empty()) text += fmt::format(": {}", error.message);
    return text;
}

namespace {

// Every member below the strand is touched only on the strand.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor)
        : strand{asio::make_strand(executor)}, wake{strand, asio::steady_timer::time_point::max()} {
        touch();
    }

    void touch() { last_activity.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    template <typename F>
    auto with_stream(F&& f) {
        return plain ? f(*plain) : f(*tls);
    }

    void drop() {
        beast::error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (tls) beast::get_lowest_layer(*tls).socket().close(ignored);
    }

    asio::strand<asio::any_io_executor> strand;
    std::optional<ssl::context> tls_context;
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    std::deque<WebSocketMessage> inbox;
    std::optional<WebSocketError> ended;
    // Never expires; cancelling it wakes a waiting receive.
    asio::steady_timer wake;
    std::atomic<std::chrono::steady_clock::rep> last_activity{0};
};

template <typename Ws>
void set_up(Connection& impl, Ws& ws, const std::vector<std::pair<std::string, std::string>>& headers) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // Pings are answered inside the read; this only notes that the peer spoke.
    ws.control_callback([raw = &impl](websocket::frame_type, beast::string_view) { raw->touch(); });
}

template <typename Ws>
asio::awaitable<std::expected<void, WebSocketError>> handshake(Ws& ws, tcp::resolver::results_type endpoints,
                                                               Target target) {
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, tuple_awaitable);
    if (connect_error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect, connect_error.message(), {}});
    }
    if constexpr (std::is_same_v<Ws, TlsStream>) {
        auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
        if (tls_error) {
            if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
            co_return std::unexpected(WebSocketError{WebSocketErrorKind::tls, tls_error.message(), {}});
        }
    }
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, target.host_header, target.resource, tuple_awaitable);
    if (upgrade_error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        const bool declined = upgrade_error == websocket::error::upgrade_declined ||
                              response.result() != beast::http::status::switching_protocols;
        co_return std::unexpected(WebSocketError{declined ? WebSocketErrorKind::upgrade : WebSocketErrorKind::io,
                                                 upgrade_error.message(), {}});
    }
    co_return std::expected<void, WebSocketError>{};
}

asio::awaitable<std::expected<void, WebSocketError>> open(std::shared_ptr<Connection> impl, Target target,
                                                          WebSocketOptions options) {
    tcp::resolver resolver{impl->strand};
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
    if (resolve_error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect, resolve_error.message(), {}});
    }
    if (!target.tls) {
        impl->plain.emplace(impl->strand);
        set_up(*impl, *impl->plain, options.headers);
        co_return co_await handshake(*impl->plain, std::move(endpoints), std::move(target));
    }

    auto& context = impl->tls_context.emplace(ssl::context::tls_client);
    beast::error_code ca_error;
    context.set_default_verify_paths(ca_error);
    if (!ca_error && options.extra_ca_file) context.load_verify_file(options.extra_ca_file->string(), ca_error);
    if (ca_error) co_return std::unexpected(WebSocketError{WebSocketErrorKind::tls, ca_error.message(), {}});
    context.set_verify_mode(ssl::verify_peer);

    auto& ws = impl->tls.emplace(impl->strand, context);
    SSL* handle = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(handle);
    beast::error_code not_an_address;
    asio::ip::make_address(target.host, not_an_address);
    // OpenSSL checks the name (or address) while verifying the chain, so a
    // certificate for another host fails the handshake itself.
    if (not_an_address) {
        SSL_set_tlsext_host_name(handle, target.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(check, target.host.c_str(), target.host.size());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(check, target.host.c_str());
    }
    set_up(*impl, ws, options.headers);
    co_return co_await handshake(ws, std::move(endpoints), std::move(target));
}

WebSocketError closed_by(const websocket::close_reason& reason) {
    std::optional<std::uint16_t> code;
    if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
    return WebSocketError{WebSocketErrorKind::closed, std::string{reason.reason.data(), reason.reason.size()}, code};
}

template <typename Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Connection> impl, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await ws.async_read(buffer, tuple_awaitable);
        if (error) {
            // A close of ours may already have set the end.
            if (!impl->ended) {
                impl->ended = error == websocket::error::closed
                                  ? closed_by(ws.reason())
                                  : WebSocketError{WebSocketErrorKind::io, error.message(), {}};
            }
            log::debug(log_target, "websocket: {}", to_message(*impl->ended));
            impl->wake.cancel();
            co_return;
        }
        impl->touch();
        impl->inbox.push_back({ws.got_text() ? MessageKind::text : MessageKind::binary, beast::buffers_to_string(buffer.data())});
        buffer.consume(size);
        impl->wake.cancel();
    }
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> take(std::shared_ptr<Connection> impl) {
    for (;;) {
        if (!impl->inbox.empty()) {
            WebSocketMessage message = std::move(impl->inbox.front());
            impl->inbox.pop_front();
            co_return message;
        }
        if (impl->ended) co_return std::unexpected(*impl->ended);
        // Woken (or cancelled) through the error code, which says nothing more.
        (void)co_await impl->wake.async_wait(asio::as_tuple(use_awaitable));
        // Checked before looking at the queue again, so a cancelled wait
        // takes nothing from it.
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
    }
}

template <typename Ws>
asio::awaitable<std::expected<void, WebSocketError>> write_text(Ws& ws, std::string text) {
    ws.text(true);
    auto [error, size] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    if (error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::io, error.message(), {}});
    }
    co_return std::expected<void, WebSocketError>{};
}

asio::awaitable<std::expected<void, WebSocketError>> send_on_strand(std::shared_ptr<Connection> impl, std::string text) {
    if (impl->ended) co_return std::unexpected(*impl->ended);
    co_return co_await impl->with_stream([&](auto& ws) { return write_text(ws, std::move(text)); });
}

template <typename Ws>
asio::awaitable<std::expected<void, WebSocketError>> close_stream(Connection& impl, Ws& ws) {
    // No status: the close frame carries no payload.
    auto [error] = co_await ws.async_close(websocket::close_reason{}, tuple_awaitable);
    if (error && error != websocket::error::closed) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::io, error.message(), {}});
    }
    // The pending read ends with an abort rather than the close; receive()
    // reports the close either way.
    impl.ended = closed_by(ws.reason());
    impl.wake.cancel();
    co_return std::expected<void, WebSocketError>{};
}

asio::awaitable<std::expected<void, WebSocketError>> close_on_strand(std::shared_ptr<Connection> impl) {
    if (impl->ended) {
        // The peer's close was already answered while reading.
        if (impl->ended->kind == WebSocketErrorKind::closed) co_return std::expected<void, WebSocketError>{};
        co_return std::unexpected(*impl->ended);
    }
    auto closed = co_await impl->with_stream([&impl](auto& ws) { return close_stream(*impl, ws); });
    if (!closed) impl->drop();
    co_return closed;
}

}  // namespace

struct WebSocket::Impl : Connection {
    using Connection::Connection;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_{std::move(impl)} {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        WebSocket dropped{std::move(*this)};
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    if (!impl_) return;
    // The reader holds the connection until its read fails; closing the
    // socket on the strand makes it fail now.
    asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

asio::awaitable<std::expected<WebSocket, WebSocketError>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                             WebSocketOptions options) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(WebSocketError{WebSocketErrorKind::invalid_request, "not a ws:// or wss:// address", {}});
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
    asio::co_spawn(impl->strand, impl->with_stream([&impl](auto& ws) { return read_loop(impl, ws); }), asio::detached);
    co_return WebSocket{std::move(impl)};
}

asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> WebSocket::receive() {
    return on_strand(impl_->strand, take(impl_));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::send_text(std::string text) {
    return on_strand(impl_->strand, send_on_strand(impl_, std::move(text)));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close() {
    return on_strand(impl_->strand, close_on_strand(impl_));
}

std::chrono::steady_clock::time_point WebSocket::last_activity() const {
    return std::chrono::steady_clock::time_point{
        std::chrono::steady_clock::duration{impl_->last_activity.load(std::memory_order_relaxed)}};
}

}  // namespace corvane::net
