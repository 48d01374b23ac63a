/*
 * Runs the shared WebSocket handshake on the TLS stream, once its TLS handshake is done.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> upgrade_tls(Connection& impl, Target target) { return upgrade(*impl.tls, std::move(target)); }

}  // namespace corvane::net::ws_detail
