#pragma once

// Turn control's tests: a waiting session on the scripted adapter whose
// clock the test drives, with what they read back of the engine's side.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/session/object/object.h"
#include "agents/session/session_adapter_fixture.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

inline Json prompt_steps(Json steps) { return Json{{"prompts", Json::array({{{"steps", std::move(steps)}}})}}; }
inline Json waits_for_cancel() { return prompt_steps(Json::array({{{"wait", "cancel"}}})); }
// The engine never answers, whatever it is told.
inline Json never_answers() { return prompt_steps(Json::array({{{"wait", "forever"}}})); }

class TurnControlTest : public AdapterSessionTest {
protected:
    explicit TurnControlTest(std::string folder = "corvane-turn-control") : AdapterSessionTest(std::move(folder)) {}

    // Messages of `method` the engine received.
    std::size_t received(std::string_view method) const {
        std::size_t count = 0;
        for (const auto& line : adapter->transcript())
            if (line.value("received", "") == method) ++count;
        return count;
    }
    // Every notification sent before this one has reached the engine once
    // this one has: what the session did not send by now, it did not send.
    void mark() {
        const auto method = "_test/mark" + std::to_string(++marks_);
        ASSERT_TRUE(session->cx()->notify(method, Json::object()));
        ASSERT_TRUE(support::wait_until([&] { return received(method) == 1; }));
    }
    std::vector<Json> payloads(std::string_view kind) const {
        std::vector<Json> out;
        for (const auto& line : lines(kind)) out.push_back(line.payload);
        return out;
    }
    // The prompt's turn has started on the engine; bounded generously, since
    // the engine is a fresh process.
    [[nodiscard]] bool turn_started() const {
        return support::wait_until([&] { return running(); }, std::chrono::seconds(30));
    }
    bool running() const {
        return session->inner.with([](const Inner& in) { return in.busy && !in.dispatching && in.turn_no > 0; }) &&
               received("session/prompt") > 0;
    }

    // Moves the clock to each next wake-up while the prompt wait watches,
    // until `done`; a turn's end is left to run on its own time.
    [[nodiscard]] bool drive(const std::function<bool()>& done) {
        const auto waiting = [&] {
            return session->inner.with([](const Inner& in) { return in.busy && !in.turn_ending; });
        };
        for (int step = 0; step < 500; ++step) {
            if (!support::wait_until([&] { return done() || (clock->sleepers() > 0 && waiting()); })) return false;
            if (done()) return true;
            const auto wake = clock->next_wake();
            if (wake) clock->advance(std::max(std::chrono::nanoseconds{0}, *wake - clock->monotonic_now()));
        }
        return done();
    }

private:
    int marks_ = 0;
};

}  // namespace corvane::agents::session::testing
