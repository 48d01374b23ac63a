#pragma once

// The MCP connections' one shared state: the commands run one at a time.

#include <boost/asio/awaitable.hpp>

#include "rt/semaphore.h"

namespace corvane::mcp_connections {

// Registered once at start-up. Its one permit is held from before the file
// is read to the reply, across the mint, the commit and any revoke, so a
// listing never sees a half-finished install and two installs never overlap.
class ConnectionsState {
public:
    ConnectionsState() : permit_{1} {}
    [[nodiscard]] boost::asio::awaitable<rt::Semaphore::Permit> enter() { return permit_.acquire(); }

private:
    rt::Semaphore permit_;
};

}  // namespace corvane::mcp_connections
