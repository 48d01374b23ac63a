#pragma once

// What the start checks use of their neighbours: the supervisor's refusal
// notes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agents/session/records/session.h"
#include "agents/supervisor/reasons/reasons.h"

namespace corvane::agents::supervisor {

// The supervisor's record of refused starts, so that it does not retry a
// start that cannot succeed.
class RefusalNotes {
public:
    virtual ~RefusalNotes() = default;
    // `account` is (engine wire name, account id or "default").
    virtual void note_refusal(std::uint64_t agent, Reason reason,
                              std::optional<std::pair<std::string, std::string>> account) = 0;
    virtual void note_refusal_detail(std::uint64_t agent, std::string text) = 0;
};

}  // namespace corvane::agents::supervisor
