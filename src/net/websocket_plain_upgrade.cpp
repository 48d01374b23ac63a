/*
 * Runs the shared WebSocket handshake on the unencrypted stream, which must exist already.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> upgrade_plain(Connection& impl, Target target) { return upgrade(*impl.plain, std::move(target)); }

}  // namespace corvane::net::ws_detail
