#pragma once

// The session's event pump, fed straight through its channel: a session
// between or inside turns whose pump reads what the test pushes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "agents/session/session_adapter_fixture.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/recording_sink.h"

namespace corvane::agents::session::testing {

Json chunk(std::string_view text, Json meta = nullptr);
Json tool_call(std::string_view id, std::string_view tool_name, std::string_view kind = "tool_call");
Json usage(std::uint64_t used, std::uint64_t size);

class Pump : public ::testing::Test {
protected:
    Pump();
    ~Pump() override;

    void start(std::function<void(SessionSetup&)> edit = nullptr);
    void stop();
    void TearDown() override;

    void push(Json update, std::uint64_t receipt = 1);
    // Returns once the pump has handled everything pushed before.
    void sync();
    void run_turn(std::optional<TurnOrigin> origin);
    std::vector<journal::JournalLine> lines(std::string_view kind) const;
    std::size_t count(std::string_view op) const;
    template <typename F>
    auto read(F f) const {
        return session->inner.with([&](const Inner& in) { return f(in); });
    }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session;
    std::shared_ptr<support::RecordingSink> sink;
    std::optional<acp::EventSender> events;
    MuteFlag mute;
    std::future<void> done;
};

}  // namespace corvane::agents::session::testing
