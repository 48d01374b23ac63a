/*
 * Instantiates read_request for TLS streams; the caller keeps stream, buffer and request alive
 * until the awaited read ends.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<beast::error_code> FakePlatform::Impl::read_request_of(TlsStream& stream, beast::flat_buffer& buffer,
                                                                       Request& request) {
    return read_request(stream, buffer, request);
}

}  // namespace corvane::support
