#include <memory>
#include <vector>

#include "agents/mod/state.h"
#include "agents/recovery.h"
#include "agents/session/object.h"
#include "framework/app.h"

namespace corvane::agents::recovery {

void tick(framework::App& app) {
    auto* state = app.try_state<AgentsState>();
    if (state == nullptr) return;
    // Copied out first: a retry takes the session's lock and calls the sink.
    std::vector<std::shared_ptr<session::Session>> live;
    state->sessions.with([&](const auto& sessions) {
        for (const auto& [id, session] : sessions) live.push_back(session);
    });
    for (const auto& session : live) {
        const bool unsaved = session->inner.with([](session::Inner& in) { return !in.unsaved_results.empty(); });
        if (unsaved) static_cast<void>(session::Session::retry_unsaved_results(session));
    }
}

}  // namespace corvane::agents::recovery
