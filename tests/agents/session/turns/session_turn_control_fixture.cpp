/*
 * Builds one-prompt scripts for the adapter and lets turn tests wait without fixed sleeps: on the
 * methods the adapter's transcript shows as received, on the session's own state, or on the
 * fixture's clock, which is stepped from one wake time to the next.
 */
#include "agents/session/turns/session_turn_control_fixture.h"

#include <algorithm>
#include <chrono>

#include "support/core.h"

namespace corvane::agents::session::testing {

Json prompt_steps(Json steps) { return Json{{"prompts", Json::array({{{"steps", std::move(steps)}}})}}; }
Json waits_for_cancel() { return prompt_steps(Json::array({{{"wait", "cancel"}}})); }
Json never_answers() { return prompt_steps(Json::array({{{"wait", "forever"}}})); }

std::size_t TurnControlTest::received(std::string_view method) const {
    std::size_t count = 0;
    for (const auto& line : adapter->transcript())
        if (line.value("received", "") == method) ++count;
    return count;
}

void TurnControlTest::mark() {
    // The counter makes each name new, so an earlier mark cannot satisfy this wait.
    const auto method = "_test/mark" + std::to_string(++marks_);
    ASSERT_TRUE(session->cx()->notify(method, Json::object()));
    ASSERT_TRUE(support::wait_until([&] { return received(method) == 1; }));
}

std::vector<Json> TurnControlTest::payloads(std::string_view kind) const {
    std::vector<Json> out;
    for (const auto& line : lines(kind)) out.push_back(line.payload);
    return out;
}

bool TurnControlTest::turn_started() const {
    return support::wait_until([&] { return running(); }, std::chrono::seconds(30));
}

bool TurnControlTest::running() const {
    return session->inner.with([](const Inner& in) { return in.busy && !in.dispatching && in.turn_no > 0; }) &&
           received("session/prompt") > 0;
}

bool TurnControlTest::drive(const std::function<bool()>& done) {
    const auto waiting = [&] {
        return session->inner.with([](const Inner& in) { return in.busy && !in.turn_ending; });
    };
    for (int step = 0; step < 500; ++step) {
        // Time moves only when something sleeps on the clock while the turn is busy and not yet
        // ending; a turn at its end is left to finish first.
        if (!support::wait_until([&] { return done() || (clock->sleepers() > 0 && waiting()); })) return false;
        if (done()) return true;
        const auto wake = clock->next_wake();
        // A wake time already past gives a step of zero, so the clock is not moved backwards.
        if (wake) clock->advance(std::max(std::chrono::nanoseconds{0}, *wake - clock->monotonic_now()));
    }
    return done();
}

}  // namespace corvane::agents::session::testing
