/*
 * Creates the unencrypted stream inside the connection and takes it through options, TCP connect
 * and upgrade, stopping at the first failure.
 */
#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> open_plain(std::shared_ptr<Connection> impl, tcp::resolver::results_type endpoints, Target target,
                                 Headers headers) {
    // The stream runs on the connection's strand, like the state it shares.
    auto& ws = impl->plain.emplace(impl->strand);
    set_up(*impl, ws, headers);
    Done connected = co_await connect_stream(ws, std::move(endpoints));
    if (!connected) co_return connected;
    co_return co_await upgrade_plain(*impl, std::move(target));
}

}  // namespace corvane::net::ws_detail
