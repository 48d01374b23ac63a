#pragma once

// What a running session's turn admission tells the supervisor and machine
// presence. An empty entry tells nothing.
// TODO(supervisor, machine presence): their modules provide these calls.

#include <cstdint>
#include <functional>

namespace corvane::agents::commands {

struct TurnNotes {
    // The supervisor's note that a start of `agent` is being attempted.
    std::function<void(std::uint64_t agent, bool attempting)> note_start_attempt{};
    // Machine presence's note of a platform call's HTTP status (presence and
    // the program-wide back-off after 429).
    std::function<void(int status)> note_status{};
};

inline constexpr bool turn_notes_are_stand_ins = true;

}  // namespace corvane::agents::commands
