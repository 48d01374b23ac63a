#pragma once

// A blocked agent session handed over to its binding's backup accounts
// through the whole start pipeline of a real application: a fake grok
// program whose accounts run the scripted adapter, the platform's settings
// for every attempt, and what the supervisor and the platform hear.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "support/acp_peer.h"
#include "support/recording_start_notes.h"

namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::session {
struct QueuedInput;
}

namespace corvane::agents::commands {

session::QueuedInput request_input(std::uint64_t number, std::string attempt);
session::QueuedInput owner_input(std::string id, std::string text);

class HandoffRun : public PreparedSessionTest {
protected:
    void SetUp() override;

    // Agent 9 bound to grok's shared account with `count` signed-in backups.
    void bind(std::size_t count);
    // The platform's settings of agent 9 and a grant, for `attempts` starts.
    void settings(std::size_t attempts, std::size_t grants);

    void hand_off(const std::shared_ptr<session::Session>& from, std::vector<session::QueuedInput> unsent,
                  usage::AvailabilityBlock block);

    std::optional<journal::IndexEntry> row(const std::string& sid);
    std::vector<Json> bodies_to(std::string_view path) const;
    std::vector<std::string> prompts() const;

    static usage::AvailabilityBlock source_block();

    support::AdapterScenario scenario{adapter_ok()};
    support::RecordingStartNotes start_notes;
    std::vector<profiles::Profile> backups;
    std::mutex mutex;
    std::set<std::string> quota_refused;  // guarded by mutex
};

}  // namespace corvane::agents::commands
