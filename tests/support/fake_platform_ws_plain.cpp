/*
 * Instantiates the whole WebSocket session for plain streams, moving socket and request into it.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<void> FakePlatform::Impl::serve_websocket(PlainWs ws, Request request) {
    return serve_websocket_on(std::move(ws), std::move(request));
}

}  // namespace corvane::support
