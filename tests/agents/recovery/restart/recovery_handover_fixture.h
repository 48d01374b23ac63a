#pragma once

// A restarted program's recovery run over a real application: agent 9 ran
// on the scripted adapter until the program stopped, and the platform's side
// of moved and acknowledged requests answers as the platform does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "support/acp_peer.h"
#include "support/recording_start_notes.h"

namespace corvane::agents::profiles {
struct AgentBinding;
}
namespace corvane::agents::refresh_store {
struct Data;
struct Input;
}  // namespace corvane::agents::refresh_store
namespace corvane::agents::session {
struct AgentProvenance;
}

namespace corvane::agents::commands {

inline constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
inline constexpr std::string_view turn_path = "/api/corvane/desktop/agent/turn";

class RecoveryHandover : public PreparedSessionTest {
protected:
    RecoveryHandover();

    void SetUp() override;

    profiles::AgentBinding bound() const;
    session::AgentProvenance provenance() const;

    // What a restarted program finds of a session that was running agent 9
    // when it stopped: its index entry marked lost, and no live session.
    std::string interrupted_session();

    refresh_store::Input input(const std::string& sid, std::uint64_t request, std::string words) const;

    // The texts the adapters were prompted with, in arrival order.
    std::vector<std::string> prompts() const;
    std::vector<Json> bodies(std::string_view path) const;
    refresh_store::Data queue();

    support::AdapterScenario scenario;
    support::RecordingStartNotes start_notes;
};

}  // namespace corvane::agents::commands
