#pragma once

// The agent side's sessions: the live ones, the index of every session and
// the sessions still being started or handed over. Start-up registers it
// after the agents state; every part that reads sessions fetches it by type.
// Each collection sits behind its own lock, held only for in-memory work
// (and, for the index, its save) and never across a wait. Lock orders:
// sessions released before index; index before index_pos.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/launch/reservations/table/reservations.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/session/records/events.h"
#include "rt/locked.h"
#include "rt/save_behind.h"

namespace corvane::rt {
class Clock;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents {

// Live sessions split as the quit and update texts speak of them.
struct SessionTally {
    std::uint32_t agents = 0;    // anchored to a platform agent
    std::uint32_t sessions = 0;  // all others
    friend bool operator==(const SessionTally&, const SessionTally&) = default;
};

class SessionsState {
    // First, so that it outlives the index's last save behind.
    const std::filesystem::path data_dir_;
    rt::Clock* clock_;

public:
    SessionsState(std::filesystem::path data_dir, rt::Clock& clock, journal::Index loaded);
    SessionsState(const SessionsState&) = delete;
    SessionsState& operator=(const SessionsState&) = delete;

    [[nodiscard]] std::filesystem::path index_path() const { return data_dir_ / "agents" / "index.json"; }
    // The program's data folder and the clock of the sessions' times, as
    // start-up gave them.
    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }

    // Session records.
    void record(const session::SessionSummary& summary);
    [[nodiscard]] std::optional<session::SessionSummary> operation_summary(const std::string& sid);
    void decorate(session::SessionSummary& summary);
    [[nodiscard]] std::map<std::string, session::SessionSummary> process_summaries();
    [[nodiscard]] std::vector<session::SessionSummary> live_summaries();
    [[nodiscard]] std::optional<std::string> cwd_of(const std::string& sid);
    // The caller holds `index`; the position cache is consulted and fixed.
    [[nodiscard]] journal::IndexEntry* index_entry(journal::Index& index, const std::string& sid);
    [[nodiscard]] SessionTally busy_tally();
    [[nodiscard]] SessionTally live_tally();
    [[nodiscard]] std::uint64_t live_sessions();

    rt::Locked<std::map<std::string, std::shared_ptr<session::Session>>> sessions;
    session_events::Queue session_events;
    std::shared_ptr<launch::Reservations> reservations;
    // Sessions being started or handed over, which the heartbeat lists
    // before they are live.
    inventory::Unpublished unpublished;
    rt::Locked<journal::Index> index;
    rt::Locked<std::map<std::string, std::size_t>> index_pos;
    // The session list's file, saved behind the runtime worker that changes
    // it (a session's state change, a start's record); `flush_saves` writes
    // what is left at the stop.
    rt::SaveBehind index_saves;
    void flush_saves();
};

}  // namespace corvane::agents
