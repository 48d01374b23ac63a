/*
 * Reads a turn's traces back from the journal, the adapter's transcript and the session's inner
 * state.
 */
#include "agents/session/turns/session_turn_end_fixture.h"

namespace corvane::agents::session::testing {

std::string TurnEndTest::payload(std::string_view kind) const {
    const auto found = lines(kind);
    // The latest line counts; without one the result is empty, which a test can expect too.
    return found.empty() ? std::string{} : found.back().payload.dump();
}

std::size_t TurnEndTest::prompts() const {
    std::size_t count = 0;
    for (const auto& line : adapter->transcript())
        if (line.value("received", "") == "session/prompt") ++count;
    return count;
}

void TurnEndTest::expect_settled() const {
    session->inner.with([](const Inner& in) {
        EXPECT_FALSE(in.busy);
        EXPECT_FALSE(in.dispatching);
        // An absent origin and a default one both count as settled.
        EXPECT_EQ(in.turn_origin.value_or(TurnOrigin{}), TurnOrigin{});
    });
}

}  // namespace corvane::agents::session::testing
