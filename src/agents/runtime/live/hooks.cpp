/*
 * Adapts the agent side's session tallies to the shapes that shutdown and update expect, so
 * neither has to know SessionsState. The tallies go through one helper that takes the counting
 * function as a pointer.
 */
#include "agents/runtime/live/hooks.h"

#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "framework/app.h"

namespace corvane::agents {

namespace {

SessionTally counted(framework::App& app, SessionTally (*count)(SessionsState&)) {
    auto* state = app.try_state<SessionsState>();
    // Without a registered state the value-initialized tally gives 0 agents and 0 sessions, so
    // callers need no check of their own.
    return state != nullptr ? count(*state) : SessionTally{};
}

}  // namespace

shutdown::Tally quit_busy_tally(framework::App& app) {
    const auto tally = counted(app, &busy_tally);
    return {.agents = tally.agents, .sessions = tally.sessions};
}

shutdown::Tally quit_live_tally(framework::App& app) {
    const auto tally = counted(app, &live_tally);
    return {.agents = tally.agents, .sessions = tally.sessions};
}

update::Tally update_busy_tally(framework::App& app) {
    const auto tally = counted(app, &busy_tally);
    return {.agent = tally.agents, .other = tally.sessions};
}

std::uint64_t update_live_sessions(framework::App& app) {
    auto* state = app.try_state<SessionsState>();
    return state != nullptr ? live_sessions(*state) : 0;
}

}  // namespace corvane::agents
