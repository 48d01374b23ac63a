/*
 * Looks up the registered WatchState on each call and falls back to a default where it or the
 * wanted part is absent, so callers need not check for it.
 */
#include "agents/mail/watch/state/state.h"

#include "durable/file_ops.h"
#include "framework/app.h"
#include "rt/clock.h"

namespace corvane::agents::watch {

durable::FileOps& ops_of(framework::App& app) {
    const auto* state = app.try_state<WatchState>();
    return state != nullptr && state->ops != nullptr ? *state->ops : durable::system_ops();
}

rt::Clock& clock_of(framework::App& app) {
    // Static, because a reference to it is returned and must outlive the call.
    static rt::SystemClock system;
    const auto* state = app.try_state<WatchState>();
    return state != nullptr && state->clock != nullptr ? *state->clock : system;
}

Budgets budgets_of(framework::App& app) {
    const auto* state = app.try_state<WatchState>();
    return state != nullptr ? state->budgets : Budgets{};
}

std::optional<std::filesystem::path> data_dir_of(framework::App& app) {
    const auto* state = app.try_state<WatchState>();
    return state != nullptr ? state->data_dir : std::nullopt;
}

bool headless_of(framework::App& app) {
    const auto* state = app.try_state<WatchState>();
    return state != nullptr && state->headless;
}

std::int64_t unix_now(framework::App& app) {
    // The cast drops the fraction, so 1000.9 s reads as 1000.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_of(app).wall_now().time_since_epoch()).count();
}

}  // namespace corvane::agents::watch
