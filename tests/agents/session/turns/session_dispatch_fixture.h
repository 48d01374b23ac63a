#pragma once

// Taken inputs becoming turns on the scripted adapter: what the engine was
// prompted with and what waits in the queue.

#include <functional>
#include <string>
#include <vector>

#include "agents/session/session_adapter_fixture.h"

namespace corvane::agents::session::testing {

class TurnDispatch : public AdapterSessionTest {
protected:
    TurnDispatch() : AdapterSessionTest("corvane-turns") {}

    // The prompts the engine received, each its list of blocks.
    std::vector<Json> prompts() const;
    bool idle() const;
    // Waits until the turn task has left the session idle.
    void settle(std::function<bool()> also = nullptr);
    std::vector<std::string> queued() const;
    // A private-lane session whose options still match the lane's proof.
    static void lane(SessionSetup& setup);
    void confirm_lane();
};

}  // namespace corvane::agents::session::testing
