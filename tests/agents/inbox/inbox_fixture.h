#pragma once

// The program's states the inbox helpers, the outbox posts and the flush
// meet: a runtime, the real sign-in state against the fake platform,
// machine presence with its shared client, and the agents state over a
// temporary data folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "support/core.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane {
namespace framework {
class App;
}
namespace rt {
class Clock;
class Runtime;
}
namespace auth {
class AuthState;
}
namespace durable {
class FileOps;
}
namespace agents {
class AgentsState;
class SessionsState;
namespace inbox {
struct InboxState;
}
namespace session {
struct AgentProvenance;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents::testing {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t owner = 7;
inline constexpr const char* machine_uid = "m-1";

std::string envelope(Json data);

class InboxTest : public ::testing::Test {
protected:
    InboxTest();
    ~InboxTest() override;

    void SetUp() override;
    void TearDown() override;
    // The program again on the same data folder: start-up's refill of the
    // outbox included.
    void restart();
    // The file calls of the durable input queue, and of the reply outbox.
    virtual durable::FileOps& queue_ops();
    virtual durable::FileOps& outbox_ops();

    [[nodiscard]] std::filesystem::path outbox_path() const;
    auth::AuthState& auth();
    AgentsState& agents();
    SessionsState& sessions();
    inbox::InboxState& inbox_state();
    void sign_in(std::uint64_t user = owner, std::string token = "t1");
    // A refresh token on file, so that a 401 can be refreshed.
    void store_refresh_token();
    void refresh_to(std::string token);
    [[nodiscard]] session::AgentProvenance source(std::uint64_t epoch = 3, std::uint64_t user = owner) const;
    // A session of the index whose work carries `provenance`, started for
    // the chat invocation `invocation` when there is one.
    void known_session(std::string sid, std::optional<session::AgentProvenance> provenance,
                       std::optional<std::uint64_t> invocation = std::nullopt);
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(app_runtime(), std::move(task), std::chrono::seconds{20});
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const;

    support::TempDir config_;
    support::TempDir data_;
    support::FakePlatform platform_;
    std::unique_ptr<framework::App> app_;
    // The agents state's clock, set before SetUp; the computer's when null.
    rt::Clock* agents_clock_ = nullptr;

private:
    rt::Runtime& app_runtime();
};

}  // namespace corvane::agents::testing
