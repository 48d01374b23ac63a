#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> open_plain(std::shared_ptr<Connection> impl, tcp::resolver::results_type endpoints, Target target,
                                 Headers headers) {
    auto& ws = impl->plain.emplace(impl->strand);
    set_up(*impl, ws, headers);
    co_return co_await handshake(ws, std::move(endpoints), std::move(target));
}

}  // namespace corvane::net::ws_detail
