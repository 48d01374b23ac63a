#include <memory>
#include <vector>

#include "agents/mod/state.h"
#include "agents/recovery.h"
#include "agents/session/object.h"
#include "agents/supervisor/stops.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::agents::recovery {

namespace {

constexpr std::string_view target = "corvane::agents::recovery";

}  // namespace

void tick(framework::App& app, const TickPlatform& platform) {
    static_cast<void>(platform);
    auto* state = app.try_state<AgentsState>();
    if (state == nullptr) return;
    // A latch's receipt can only be saved once the input queue writes again.
    // TODO(restart recovery): the queue-health episode (a paced retry, the
    // disk-full banner, the supervisor's hold) replaces this retry.
    if (state->refresh) {
        const bool saved = state->refresh->with_store([](refresh_store::Store& store) {
            if (!store.freeze()) return false;
            auto recovered = store.recover();
            return recovered && *recovered;
        });
        if (saved) log::info(target, "agents: input queue saved again");
    }
    // Copied out first: each step takes the session's lock and calls the sink.
    std::vector<std::shared_ptr<session::Session>> live;
    state->sessions.with([&](const auto& sessions) {
        for (const auto& [id, session] : sessions) live.push_back(session);
    });
    for (const auto& session : live) {
        switch (session->store_latch()) {
        case session::LatchState::cancel_latch:
            static_cast<void>(session::Session::finish_latched_cancel(session));
            break;
        case session::LatchState::receipt_latch:
            static_cast<void>(supervisor::restart_latched(app, session));
            break;
        case session::LatchState::unsaved_results:
            static_cast<void>(session::Session::retry_unsaved_results(session));
            break;
        case session::LatchState::none:
            break;
        }
    }
}

}  // namespace corvane::agents::recovery
