/*
 * Sends text and closes on the TLS stream, with the caller keeping the connection alive meanwhile.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> write_tls(Connection& impl, std::string text) { return write_text(*impl.tls, std::move(text)); }

asio::awaitable<Done> close_tls(Connection& impl) { return close_stream(impl, *impl.tls); }

}  // namespace corvane::net::ws_detail
