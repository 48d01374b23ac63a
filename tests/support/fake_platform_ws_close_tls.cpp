/*
 * Instantiates the WebSocket closing handshake for TLS streams.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<void> FakePlatform::Impl::close_of(TlsWs& ws, websocket::close_reason reason) { return close(ws, reason); }

}  // namespace corvane::support
