#pragma once

// The turn end's tests: a waiting session on the scripted adapter, with what
// they read back of its turns.

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents/session/object/object.h"
#include "agents/session/session_adapter_fixture.h"

namespace corvane::agents::session::testing {

class TurnEndTest : public AdapterSessionTest {
protected:
    TurnEndTest() : AdapterSessionTest("corvane-turn-end") {}

    std::string payload(std::string_view kind) const {
        const auto found = lines(kind);
        return found.empty() ? std::string{} : found.back().payload.dump();
    }
    std::size_t prompts() const {
        std::size_t count = 0;
        for (const auto& line : adapter->transcript())
            if (line.value("received", "") == "session/prompt") ++count;
        return count;
    }
    // Never busy without a turn task, never dispatching after the prompt.
    void expect_settled() const {
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_EQ(in.turn_origin.value_or(TurnOrigin{}), TurnOrigin{});
        });
    }
};

}  // namespace corvane::agents::session::testing
