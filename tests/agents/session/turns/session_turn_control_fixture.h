#pragma once

// Turn control's tests: a waiting session on the scripted adapter whose
// clock the test drives, with what they read back of the engine's side.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/session/session_adapter_fixture.h"

namespace corvane::agents::session::testing {

Json prompt_steps(Json steps);
Json waits_for_cancel();
// The engine never answers, whatever it is told.
Json never_answers();

class TurnControlTest : public AdapterSessionTest {
protected:
    explicit TurnControlTest(std::string folder = "corvane-turn-control") : AdapterSessionTest(std::move(folder)) {}

    // Messages of `method` the engine received.
    std::size_t received(std::string_view method) const;
    // Every notification sent before this one has reached the engine once
    // this one has: what the session did not send by now, it did not send.
    void mark();
    std::vector<Json> payloads(std::string_view kind) const;
    // The prompt's turn has started on the engine; bounded generously, since
    // the engine is a fresh process.
    [[nodiscard]] bool turn_started() const;
    bool running() const;

    // Moves the clock to each next wake-up while the prompt wait watches,
    // until `done`; a turn's end is left to run on its own time.
    [[nodiscard]] bool drive(const std::function<bool()>& done);

private:
    int marks_ = 0;
};

}  // namespace corvane::agents::session::testing
