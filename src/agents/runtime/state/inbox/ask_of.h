#pragma once

// The ask a turn's origin names, for the answers that start from a session's
// own input rather than from the platform's offer.

#include <cstdint>
#include <string>
#include <utility>

#include "agents/runtime/state/inbox/siblings.h"
#include "agents/session/records/session.h"

namespace corvane::agents::inbox {

// The request `request` asked of session `sid` under `ownership_epoch`.
[[nodiscard]] inline Deliverable ask_of(std::string sid, std::uint64_t ownership_epoch,
                                        const session::TurnOrigin::Request& request) {
    Deliverable ask{.sid = std::move(sid), .id = request.request, .ownership_epoch = ownership_epoch,
                    .attempt = request.attempt, .action = request.action};
    if (request.recovery) {
        ask.recovery_token = request.recovery->token;
        ask.recovery_stamp = request.recovery->stamp;
    }
    ask.critical = request.critical;
    return ask;
}

}  // namespace corvane::agents::inbox
