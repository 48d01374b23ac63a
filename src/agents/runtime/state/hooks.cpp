#include "agents/runtime/state/hooks.h"

#include "agents/runtime/state/sessions.h"
#include "framework/app.h"

namespace corvane::agents {

namespace {

SessionTally counted(framework::App& app, SessionTally (SessionsState::*count)()) {
    auto* state = app.try_state<SessionsState>();
    return state != nullptr ? (state->*count)() : SessionTally{};
}

}  // namespace

shutdown::Tally quit_busy_tally(framework::App& app) {
    const auto tally = counted(app, &SessionsState::busy_tally);
    return {.agents = tally.agents, .sessions = tally.sessions};
}

shutdown::Tally quit_live_tally(framework::App& app) {
    const auto tally = counted(app, &SessionsState::live_tally);
    return {.agents = tally.agents, .sessions = tally.sessions};
}

update::Tally update_busy_tally(framework::App& app) {
    const auto tally = counted(app, &SessionsState::busy_tally);
    return {.agent = tally.agents, .other = tally.sessions};
}

std::uint64_t update_live_sessions(framework::App& app) {
    auto* state = app.try_state<SessionsState>();
    return state != nullptr ? state->live_sessions() : 0;
}

}  // namespace corvane::agents
