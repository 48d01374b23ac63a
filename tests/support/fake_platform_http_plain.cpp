/*
 * Instantiates serve_http for unencrypted connections; the coroutine takes over the stream.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<void> FakePlatform::Impl::serve_http_plain(boost::beast::tcp_stream stream) { return serve_http(std::move(stream)); }

}  // namespace corvane::support
