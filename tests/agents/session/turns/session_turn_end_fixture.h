#pragma once

// The turn end's tests: a waiting session on the scripted adapter, with what
// they read back of its turns.

#include <cstddef>
#include <string>
#include <string_view>

#include "agents/session/session_adapter_fixture.h"

namespace corvane::agents::session::testing {

class TurnEndTest : public AdapterSessionTest {
protected:
    TurnEndTest() : AdapterSessionTest("corvane-turn-end") {}

    std::string payload(std::string_view kind) const;
    std::size_t prompts() const;
    // Never busy without a turn task, never dispatching after the prompt.
    void expect_settled() const;
};

}  // namespace corvane::agents::session::testing
