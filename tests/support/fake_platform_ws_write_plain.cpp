/*
 * Instantiates the frame-sending loop for plain WebSockets; socket and timer must outlive the
 * returned awaitable.
 */
#include "support/fake_platform_serve.h"

namespace corvane::support {

asio::awaitable<void> FakePlatform::Impl::write_frames_of(PlainWs& ws, std::uint64_t id,
                                                          asio::steady_timer& wake) {
    return write_frames(ws, id, wake);
}

}  // namespace corvane::support
