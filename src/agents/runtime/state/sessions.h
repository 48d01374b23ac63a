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

#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/session/records/session_events/events.h"
#include "rt/locked.h"
#include "rt/save_behind.h"

namespace corvane::rt {
class Clock;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents {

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

    // Session records. What reads the live session objects themselves (their
    // summaries, the tallies, the write-back of a summary) lies above the
    // sessions, in agents/runtime/live/summaries.h.
    void decorate(session::SessionSummary& summary);
    // The caller holds `index`; the position cache is consulted and fixed.
    [[nodiscard]] journal::IndexEntry* index_entry(journal::Index& index, const std::string& sid);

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
