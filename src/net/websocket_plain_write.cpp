/*
 * Sends text and closes on the unencrypted stream; closing also needs the connection, to record
 * the end.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> write_plain(Connection& impl, std::string text) { return write_text(*impl.plain, std::move(text)); }

asio::awaitable<Done> close_plain(Connection& impl) { return close_stream(impl, *impl.plain); }

}  // namespace corvane::net::ws_detail
