/*
 * Instantiates the frame-recording read loop for TLS WebSockets.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<void> FakePlatform::Impl::read_frames_of(TlsWs& ws) { return read_frames(ws); }

}  // namespace corvane::support
