/*
 * Builds the session state from a loaded index and writes that index back to its file. The save
 * reads the index under its lock, so no row changes halfway through.
 */
#include "agents/runtime/state/sessions.h"

#include <utility>

#include "log/log.h"

namespace corvane::agents {

namespace {

constexpr std::string_view saves_log = "corvane::agents";

void save_index(SessionsState& state) {
    const auto path = state.index_path();
    auto saved = state.index.with([&](const journal::Index& loaded) { return loaded.save(path); });
    if (!saved) log::warn(saves_log, "agents: index save failed: {}", saved.error());
}

}  // namespace

SessionsState::SessionsState(std::filesystem::path data_dir, rt::Clock& clock, journal::Index loaded)
    : data_dir_{std::move(data_dir)},
      clock_{&clock},
      reservations{std::make_shared<launch::Reservations>()},
      unpublished{clock},
      index{std::move(loaded)},
      index_saves{[this] { save_index(*this); }} {
    // The last row wins for a repeated sid.
    index.with([this](const journal::Index& rows) {
        // Taken inside the index lock, the order the class requires. Rows a, b, a leave a at
        // position 2 and b at 1.
        index_pos.with([&](std::map<std::string, std::size_t>& positions) {
            for (std::size_t i = 0; i < rows.sessions.size(); ++i) positions[rows.sessions[i].sid] = i;
        });
    });
}

void SessionsState::flush_saves() { index_saves.flush(); }

}  // namespace corvane::agents
