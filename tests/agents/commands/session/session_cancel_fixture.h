#pragma once

// The cancel command against the real agents and sign-in states: an agent
// session with the program's own sink over the durable input queue (whose
// file writes a seam can fail) on the scripted adapter, and a private
// lane's session whose receipts a test gives.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/personal_jobs/records/records.h"
#include "agents/session/records/session.h"
#include "durable/file_ops.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "owner.h"

namespace corvane {
namespace framework {
class App;
}
namespace rt {
class Runtime;
}
namespace auth {
class AuthState;
}
namespace agents {
class AgentsState;
class SessionsState;
namespace context_refresh {
class RefreshState;
}
namespace session {
class Session;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents::commands::testing {

using Json = nlohmann::ordered_json;


// Counts the queue file's renames and fails them from a chosen one on.
class QueueOps final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    // The next `more` renames succeed, the ones after fail.
    void fail_after(std::uint64_t more) { allowed_ = renames_.load() + more; }
    void heal() { allowed_ = std::numeric_limits<std::uint64_t>::max(); }
    [[nodiscard]] std::uint64_t renames() const { return renames_.load(); }

private:
    std::atomic<std::uint64_t> renames_{0};
    std::atomic<std::uint64_t> allowed_{std::numeric_limits<std::uint64_t>::max()};
};

session::TurnOrigin owner_input(std::string id);
Json text(std::string_view words);

class CancelCommandTest : public ::testing::Test {
protected:
    CancelCommandTest();
    ~CancelCommandTest() override;

    void SetUp() override;
    void TearDown() override;

    rt::Runtime& runtime();
    auth::AuthState& auth();
    AgentsState& state();
    SessionsState& sessions();
    context_refresh::RefreshState& refresh();
    std::filesystem::path data_dir() const;
    std::filesystem::path queue_file() const;

    // A live, registered agent session with the program's sink.
    std::shared_ptr<session::Session> start();
    // Two owner inputs queued behind a held queue.
    void queue_two(const std::shared_ptr<session::Session>& live, std::array<std::string, 2> ids = {"in-1", "in-2"});

    std::expected<session::SessionSummary, std::string> cancel(const std::string& sid);
    // Each saved input's state, by input id.
    std::map<std::string, std::string> saved_states() const;
    std::size_t engine_cancels() const;
    // What the session sent before this notification has reached the engine.
    void mark(const session::Session& live);
    std::vector<std::string> kinds(const std::string& sid) const;
    std::optional<std::string> detail(const session::Session& live) const;

    support::TempDir home_{"corvane-cancel-command"};
    support::TempDir folder_{"corvane-cancel-command-cwd"};
    support::FakePlatform platform_;
    support::AdapterScenario scenario_{Json{{"sessions", Json::array({"acp-1"})}}};
    QueueOps ops_;
    std::unique_ptr<framework::App> app_;
    std::vector<std::shared_ptr<session::Session>> started_;
};


class LaneCancelTest : public CancelCommandTest {
protected:
    LaneCancelTest();
    ~LaneCancelTest() override;

    // A lane's session as its start leaves it, with the program's sink, and
    // jobs 1 and 2 queued on it, accepted in its scope's receipts; its
    // engine plays no part in a lane cancel.
    std::shared_ptr<session::Session> start_lane(std::string machine = "m-1");
    // Four receipts of the lane's scope, three of them the session's: its
    // queued jobs 1 (open) and 2 (finished), and job 4 (open, not queued).
    void receipts_for(const std::string& sid);
    std::vector<std::string> posts() const;
    std::vector<std::string> queued(const session::Session& live) const;

    // The receipts file of the lane's scope, written as the store writes it.
    [[nodiscard]] std::filesystem::path receipts_file() const;
    [[nodiscard]] static std::string job(unsigned n);

private:
    // The same four, only accepted so far when `accepted_only`.
    void write_receipts(const personal_jobs::Scope& scope, const std::string& sid, bool accepted_only);

    int lanes_ = 0;
};

}  // namespace corvane::agents::commands::testing
