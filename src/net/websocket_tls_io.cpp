#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<void> read_loop_tls(std::shared_ptr<Connection> impl) {
    auto& ws = *impl->tls;
    return read_loop(std::move(impl), ws);
}

asio::awaitable<Done> write_tls(Connection& impl, std::string text) { return write_text(*impl.tls, std::move(text)); }

asio::awaitable<Done> close_tls(Connection& impl) { return close_stream(impl, *impl.tls); }

}  // namespace corvane::net::ws_detail
