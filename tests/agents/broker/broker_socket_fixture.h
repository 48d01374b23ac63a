#pragma once

// The broker socket in an application with its states, signed in against
// the fake platform, and a blocking peer of the socket as an engine's
// broker client would be.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/broker/registry/registry.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"

namespace corvane::framework {
class App;
}

namespace corvane::support {
class LogCapture;
}

namespace corvane::agents::broker::testing {

inline const std::string mcp_route = "/mcp";

// A blocking client of the socket, as an engine's broker client would be.
class Peer {
public:
    explicit Peer(const std::filesystem::path& path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send(std::string_view bytes) const;
    // The next line with its newline; none at the end of the stream or
    // after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the broker closed the connection, with nothing more sent.
    bool closed(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class BrokerSocket : public ::testing::Test {
protected:
    BrokerSocket();
    ~BrokerSocket() override;

    void SetUp() override;
    void TearDown() override;

    BrokerState& state();
    // The person's running session s1 in workspace 1, as the registry's grants name it.
    void add_live_session();
    Grant grant(std::string engine = "claude-agent");
    // A peer past an accepted hello.
    std::unique_ptr<Peer> greeted(const Grant& made);
    std::vector<support::RecordedRequest> mcp_requests() const;

    support::TempDir home_{"corvane-broker"};
    support::ScopedEnv env_;
    support::FakePlatform platform_;
    support::LogCapture& logs_;
    std::unique_ptr<framework::App> app_;
    std::shared_ptr<ListenerGeneration> generation_;
};

}  // namespace corvane::agents::broker::testing
