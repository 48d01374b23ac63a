/*
 * Carries a connection from TCP connect through TLS and the WebSocket handshake to reading,
 * writing and closing, with the stream type as the template parameter. Options go on first because
 * the handshake uses them, and reading needs an upgraded stream. The read loop and the closer
 * store their result in the connection before cancelling its timer, so a receive() woken by that
 * finds it. Failures come back as error values, except in the read loop, which records them as the
 * end of the stream.
 */
#pragma once

// Internal to the WebSocket client: the operations written once for both
// stream kinds, instantiated by the per-kind files.

#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/websocket_connection.h"

namespace corvane::net::ws_detail {

// Completions yield a tuple led by the error code, so a failed operation is handled in line
// instead of throwing.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Call before the upgrade, because the decorator runs while the request is built. The callback's
// raw pointer stays valid because the connection owns the stream.
template <typename Ws>
void set_up(Connection& impl, Ws& ws, const Headers& headers) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        // set replaces by name, so of two entries with the same name the later one is sent.
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // Pings are answered inside the read; this only notes that the peer spoke.
    ws.control_callback([raw = &impl](websocket::frame_type, beast::string_view) { raw->touch(); });
}

// TCP connect, and the TLS handshake for a TLS stream.
template <typename Ws>
asio::awaitable<Done> connect_stream(Ws& ws, tcp::resolver::results_type endpoints) {
    std::tuple<beast::error_code, tcp::endpoint> connected;
    // The lowest layer of a TLS stream is a bare socket, which needs the free function to try the
    // endpoints in turn; tcp_stream has a member for that.
    if constexpr (std::is_same_v<Ws, TlsStream>)
        connected = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, tuple_awaitable);
    else
        connected = co_await beast::get_lowest_layer(ws).async_connect(endpoints, tuple_awaitable);
    const auto& [connect_error, endpoint] = connected;
    if (connect_error) {
        // A cancelled wait also surfaces as an error code, so this is asked first; otherwise it
        // would pass for a connect failure.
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
    co_return Done{};
}

template <typename Ws>
asio::awaitable<Done> upgrade(Ws& ws, Target target) {
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, target.host_header, target.resource, tuple_awaitable);
    if (upgrade_error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        // A 403 reply, for example, gives the kind upgrade rather than io.
        const bool declined = upgrade_error == websocket::error::upgrade_declined ||
                              response.result() != beast::http::status::switching_protocols;
        co_return std::unexpected(WebSocketError{declined ? WebSocketErrorKind::upgrade : WebSocketErrorKind::io,
                                                 upgrade_error.message(), {}});
    }
    co_return Done{};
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
        // async_read appends to the buffer: without this, "b" arriving after "a" would be queued
        // as "ab".
        buffer.consume(size);
        impl->wake.cancel();
    }
}

template <typename Ws>
asio::awaitable<Done> write_text(Ws& ws, std::string text) {
    ws.text(true);
    // The text lives in the coroutine frame, so the buffer stays valid until the write ends.
    auto [error, size] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    if (error) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::io, error.message(), {}});
    }
    co_return Done{};
}

template <typename Ws>
asio::awaitable<Done> close_stream(Connection& impl, Ws& ws) {
    // No status: the close frame carries no payload. Named: GCC 12 destroys
    // a braced temporary argument of an awaited call twice.
    const websocket::close_reason no_status{};
    auto [error] = co_await ws.async_close(no_status, tuple_awaitable);
    // The peer's close is what this waits for, so closed counts as success. On other errors the
    // recorded end is left as it was.
    if (error && error != websocket::error::closed) {
        if (co_await cancelled()) co_return std::unexpected(WebSocketError{WebSocketErrorKind::cancelled, {}, {}});
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::io, error.message(), {}});
    }
    // The pending read ends with an abort rather than the close; receive()
    // reports the close either way.
    impl.ended = closed_by(ws.reason());
    impl.wake.cancel();
    co_return Done{};
}

}  // namespace corvane::net::ws_detail
