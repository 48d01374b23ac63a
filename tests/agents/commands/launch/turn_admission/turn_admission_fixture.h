/*
 * Gives the turn admission tests one fixture that joins scripted inputs, a blocking call and
 * recorded outcomes. A test first writes its account rows, capacity binding, `blocked` and
 * `candidates`, and opens a session with `live` if a model change has to reach an adapter. It then
 * calls `admit`, which hands `neighbours` to the code under test and waits for the decision.
 * Afterwards `asked`, `models_asked`, `usage_reads`, `notes` and `models_sent` show which steps
 * were taken on the way.
 */
#pragma once

// A real application with the agents state and a signed-in session against
// the fake platform; engine rows and limits written by hand; admission and
// capacity models scripted per test.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/usage/read.h"
#include "agents/capacity/usage/usage.h"
#include "agents/connection/acp/acp.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/commands/launch/turn_admission/turn_admission.h"
#include "agents/session/records/session.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_turn_notes.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::session {
class Session;
}
namespace corvane::support {
class RecordingSink;
}

namespace corvane::agents::commands {

inline constexpr std::string_view settings_path = "/api/corvane/workspace/agent";
inline constexpr std::uint64_t group_id = 5;
inline constexpr std::uint64_t agent_id = 9;

usage::AvailabilityBlock quota_block();
nlohmann::ordered_json agent_doc(bool allow_paid_usage = true, bool sleeping = false);
std::string settings_reply(nlohmann::ordered_json doc);

// One admission question as the neighbour saw it.
struct Asked {
    std::optional<std::string> model;
    bool allow_paid_usage = false;
    // An engine without an account row is recorded as Billing::unknown, not as an empty value.
    std::optional<engines::Billing> billing;
    std::size_t limits = 0;
    // Lets a test compare a whole vector of questions, order included, in one EXPECT_EQ.
    friend bool operator==(const Asked&, const Asked&) = default;
};

class TurnAdmissionTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    TurnAdmissionTest();
    ~TurnAdmissionTest() override;

    void SetUp() override;
    void TearDown() override;

    AgentsState& state();

    SessionsState& sessions();

    boost::asio::awaitable<usage::Read> read_usage();

    void account_row(engines::EngineId engine, engines::Billing billing, std::string signed_in = "yes");

    session::AgentProvenance provenance() const;
    void bind(std::optional<std::vector<std::string>> capacity_models);

    static session::SessionSummary item_summary(std::string engine);
    session::SessionSummary agent_summary(std::string engine = "claude-agent") const;

    // A live Claude agent session registered under "s1", connected to the
    // scripted adapter, which answers every model change with `set_answer`.
    std::shared_ptr<session::Session> live(Json set_answer,
                                           std::optional<model_selection::Selection> selection = std::nullopt);
    std::vector<std::string> models_sent() const;

    // An empty result means the turn may go on; otherwise the block says why not. `incoming` is
    // the refusal already given, if there was one.
    std::optional<usage::AvailabilityBlock> admit(session::SessionSummary summary,
                                                  std::optional<usage::AvailabilityBlock> incoming,
                                                  bool allow_paid_usage = false);

    // Members are destroyed in reverse order, so both folders and the platform outlive `app`.
    support::TempDir home{"corvane-turn-admission"};
    support::TempDir config_home{"corvane-turn-admission-config"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    TurnAdmissionNeighbours neighbours;
    support::RecordingTurnNotes notes;
    std::atomic<int> usage_reads{0};

    std::mutex mutex;
    std::vector<Asked> asked;                  // guarded by mutex
    // A model without an entry here is admitted.
    std::map<std::string, usage::AvailabilityBlock> blocked;  // by model; set before asking
    std::vector<std::string> candidates;       // set before asking
    // The session's current model, then the capacity models bound to the agent.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>>
        models_asked;  // guarded by mutex

    // A deque, because adding a scenario at the end leaves references to the earlier ones valid.
    std::deque<support::AdapterScenario> scenarios;
    // Held so that the receiving end of each adapter's event channel lives on after `live`
    // returns.
    std::vector<acp::EventReceiver> receivers;
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
    std::vector<std::shared_ptr<session::Session>> opened;
    // Process groups of the started adapters, noted before the handshake so that a failed one is
    // listed too.
    std::vector<pid_t> groups;
};

}  // namespace corvane::agents::commands
