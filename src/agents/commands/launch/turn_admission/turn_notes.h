#pragma once

// What a running session's turn admission tells the supervisor and machine
// presence. An empty `note_start_attempt` tells nothing; an empty
// `note_status` is machine presence's own note.

#include <cstdint>
#include <functional>

#include "net/http_client.h"

namespace corvane::agents::commands {

struct TurnNotes {
    // The supervisor's note that a start of `agent` is being attempted.
    std::function<void(std::uint64_t agent, bool attempting)> note_start_attempt{};
    // The note of a platform call's HTTP status and headers (the
    // program-wide back-off after 429).
    std::function<void(int status, const net::ResponseHeaders& headers)> note_status{};
};


}  // namespace corvane::agents::commands
