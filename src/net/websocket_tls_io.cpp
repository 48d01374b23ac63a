/*
 * Runs the shared read loop on the TLS stream.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<void> read_loop_tls(std::shared_ptr<Connection> impl) {
    // Bound first, since the next line empties impl.
    auto& ws = *impl->tls;
    return read_loop(std::move(impl), ws);
}

}  // namespace corvane::net::ws_detail
