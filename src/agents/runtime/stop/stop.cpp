#include "agents/runtime/stop/stop.h"

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/signin/login/logins.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/connection/process/process.h"
#include "agents/session/object/object.h"
#include "framework/app.h"

namespace corvane::agents {

namespace {

// Whether the orderly quit recorded an update exit: then, as that quit does,
// interrupted recovery is left for the restarted program. Nothing here may
// wait: while another thread holds the reason this instant, recovery is left
// open too, since open recovery is only asked about again, never lost.
bool update_exit(StopFlags& flags) {
    bool update = true;
    static_cast<void>(flags.exit_reason_store.try_with([&](const std::optional<supervisor::StopReason>& reason) {
        update = reason && reason->kind == supervisor::StopKind::app_update;
    }));
    return update;
}

}  // namespace

void emergency_stop(framework::App& app) {
    auto* state = app.try_state<AgentsState>();
    if (state == nullptr) return;
    // Not examined: this also runs after an orderly shutdown, and one called
    // later returns at once.
    state->stopping.store(true);
    const auto which =
        update_exit(app.state<StopFlags>()) ? context_refresh::Cancelled::refreshes : context_refresh::Cancelled::all;
    context_refresh::cancel(app, std::nullopt, context_refresh::Lock::when_free, which);
    // Nothing here may wait for a lock another thread holds: that thread
    // could be stuck, and the program is ending either way.
    auto* registry = app.try_state<SessionsState>();
    const bool reached =
        registry != nullptr &&
        registry->sessions.try_with([](std::map<std::string, std::shared_ptr<session::Session>>& live) {
            for (const auto& [sid, session] : live) session->kill_group();
        });
    // The sessions are out of reach, but their adapters must not outlive the
    // program: the process layer's record of live groups reaches them all.
    if (!reached) static_cast<void>(process::kill_recorded_groups());
    if (auto* logins = app.try_state<login::Logins>())
        static_cast<void>(logins->login_children.try_with([](std::map<engines::EngineId, login::LoginChild>& children) {
            for (const auto& [engine, child] : children) login::kill_child(child);
            children.clear();
        }));
}

}  // namespace corvane::agents
