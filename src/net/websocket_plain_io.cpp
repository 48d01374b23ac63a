/*
 * Runs the shared read loop on the unencrypted stream.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<void> read_loop_plain(std::shared_ptr<Connection> impl) {
    // Bound before impl is moved from; the loop then owns the connection.
    auto& ws = *impl->plain;
    return read_loop(std::move(impl), ws);
}

}  // namespace corvane::net::ws_detail
