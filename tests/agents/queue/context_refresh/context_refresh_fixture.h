#pragma once

// An application with the agents state on a manual clock and a real input
// queue in a temporary folder, signed in as user 7 against the fake
// platform, with the supervisor's record and the computer's state: what the
// refresh state, its tick, cancellation and launch checks need.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/session/records/session.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::durable {
class FileOps;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Runtime;
}
namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::profiles {
struct AgentBinding;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::context_refresh {

class RefreshState;

inline constexpr std::string_view refresh_path = "/api/corvane/desktop/session/refresh";

class RefreshFixture : public ::testing::Test {
protected:
    RefreshFixture();
    ~RefreshFixture() override;

    void SetUp() override;
    void TearDown() override;

    std::filesystem::path queue_file() const;

    // `ops` writes the queue file; it outlives the fixture.
    void build(durable::FileOps& ops);

    AgentsState& state();

    SessionsState& sessions();
    RefreshState& refresh();
    rt::Runtime& runtime();
    std::uint64_t now() const;

    session::AgentProvenance provenance() const;
    profiles::AgentBinding bound() const;
    nlohmann::ordered_json binding_json() const;

    refresh_store::Operation operation(std::string id, std::string source, std::string target, std::string phase,
                                       std::uint64_t agent = 9) const;
    void save(std::vector<refresh_store::Operation> operations, std::vector<refresh_store::Input> inputs = {});
    refresh_store::Data saved();
    refresh_store::Operation saved_op(const std::string& id);

    static session::SessionSummary summary(std::string sid, session::State state = session::State::running);
    std::shared_ptr<session::Session> add(session::SessionSummary s);

    std::vector<support::RecordedRequest> refresh_requests() const;
    // A matching platform record of `op` in the given phase.
    static std::string record(const refresh_store::Operation& op, std::string_view phase,
                              std::optional<double> expires = std::nullopt);

    support::TempDir dir{"corvane-refresh"};
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    std::unique_ptr<framework::App> app;
    // Declared after the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

}  // namespace corvane::agents::context_refresh
