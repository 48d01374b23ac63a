#include "agents/inbox/poll_gate.h"

#include "agents/inbox/inbox_state.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::agents::inbox {

void PollGate::start() const {
    std::function<void()> start;
    {
        std::lock_guard lock{mutex_};
        start = start_;
    }
    // A granted pass nobody runs would keep the gate shut for good.
    if (!start)
        log::fatal("corvane::agents::inbox", "agents: an inbox poll was granted, but start-up gave the gate no poll");
    start();
}

void request_poll(framework::App& app) {
    auto& gate = app.state<InboxState>().poll_gate;
    if (gate.request()) gate.start();
}

}  // namespace corvane::agents::inbox
