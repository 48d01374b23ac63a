// Sign-in changes of the platform as the agent side takes them, the
// sign-out close, and the quit hold.

#include <memory>
#include <utility>

#include "agents/broker/revoke.h"
#include "agents/engines/options/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/state/state.h"
#include "agents/signin/login/logins.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/stop_flags.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/hooks.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents {

namespace asio = boost::asio;

namespace {

constexpr std::string_view sign_out_log = "corvane::agents";

using SessionPtr = std::shared_ptr<session::Session>;

// `own_clock` keeps the computer's clocks alive for the task when no clock
// was given; `clock` is the one that times the close.
asio::awaitable<void> sign_out_close(framework::App& app, std::vector<SessionPtr> sessions, inbox::SignInTag ended,
                                     std::optional<std::chrono::nanoseconds> budget,
                                     std::shared_ptr<rt::Clock> own_clock, rt::Clock* clock) {
    static_cast<void>(own_clock);
    auto rule = session::sign_out_close;
    // Changes this call's copy of the rule only, so the shared sign-out rule keeps its own budget
    // for later closes.
    if (budget) rule.budget = *budget;
    const supervisor::StopReason reason{.kind = supervisor::StopKind::auth};
    // Awaited before any summary is read, so the summaries kept below describe the sessions after
    // their close.
    co_await session::close_all(sessions, reason, rule, *clock);

    auto& registry = app.state<SessionsState>();
    // The index facts are read under the index lock: off the workers.
    auto held = co_await rt::blocking(app.state<rt::Runtime>(), [&registry, &sessions, &ended] {
        std::vector<inbox::HeldSummary> out;
        for (const auto& session : sessions) {
            auto summary = session->summary();
            // A session whose summary still reads as live after the close is recorded as exited,
            // so no held summary claims a running agent. This changes the copy, not the session.
            if (session::is_live(summary.state)) summary.state = session::State::exited;
            registry.decorate(summary);
            out.push_back(inbox::HeldSummary{.sign_in = ended, .summary = std::move(summary)});
        }
        return out;
    });
    // Appends under the lock, so summaries held from an earlier sign-out stay; each carries the
    // tag of the sign-in it belonged to.
    app.state<inbox::InboxState>().signed_out_summaries.with([&](std::vector<inbox::HeldSummary>& kept) {
        for (auto& one : held) kept.push_back(std::move(one));
    });
}

}  // namespace

// Handles the owner change first, then either the sign-in or the sign-out. The sign-out branch
// ends recovery, refreshes, grants and logins before it collects the sessions, and leaves their
// close to a spawned task so that the caller does not wait for it.
void on_auth_changed(framework::App& app, bool signed_in, SignOutOptions options) {
    auto& auth = app.state<auth::AuthState>();
    const supervisor::StopReason reason{.kind = supervisor::StopKind::auth};

    // Stays empty on a sign-out, and also on a sign-in for which no context is available.
    std::optional<std::uint64_t> owner;
    if (signed_in)
        if (auto context = auth.context()) owner = context->user_id;
    // The catalogs' owner is the sign-in that held until now: the one whose
    // sessions a sign-out ends.
    inbox::SignInTag ended;
    // The old owner is read and the new one set under one lock, so no other change can slip in
    // between and leave `ended` naming the wrong sign-in. The read has to come first, because
    // set_owner replaces what it reads.
    const bool owner_changed = app.state<options::OptionsState>().catalogs.with([&](options::Catalogs& catalogs) {
        ended = inbox::SignInTag{.api_base = catalogs.origin(), .user_id = catalogs.owner()};
        return catalogs.set_owner(auth.api_base(), owner);
    });
    // Also reached with `signed_in` true: going straight from user 7 to user 8 tells the
    // supervisor of a sign-out here and of the sign-in below, in that order.
    if (owner_changed) {
        recovery::suppress_matching(app, std::nullopt, reason,
                                    recovery::OwnerFilter{.api_base = auth.api_base(), .owner = owner});
        supervisor::on_sign_out(app);
        emit_engines(app);
    }

    if (signed_in) {
        supervisor::on_sign_in(app);
        // Spawned in the agent side's group, so this call returns without waiting for the flush
        // and the group's stop still covers it.
        agents::task_group(app.state<rt::Runtime>()).spawn("agents: inbox flush", inbox::flush(app));
        return;
    }

    recovery::suppress_matching(app, std::nullopt, reason, recovery::OwnerFilter{});
    context_refresh::cancel(app);
    // On a sign-out that also changed the owner this is the second such call in one pass, so the
    // supervisor's handler must tolerate a repeat.
    supervisor::on_sign_out(app);
    broker::revoke_all(app);
    app.state<login::Logins>().kill_login_children();
    // Draws on the live map and on the sessions staged by refreshes, after the refreshes were
    // cancelled above.
    auto sessions = session::to_close_at_sign_out(app.state<SessionsState>().sessions,
                                                  app.state<context_refresh::RefreshState>().staged());
    if (sessions.empty()) return;
    log::info(sign_out_log, "agents: closing {} agent session(s) on sign-out", sessions.size());
    close_agent_sessions_on_sign_out(app, std::move(sessions), std::move(ended), options);
}

void close_agent_sessions_on_sign_out(framework::App& app, std::vector<SessionPtr> sessions, inbox::SignInTag ended,
                                      SignOutOptions options) {
    std::shared_ptr<rt::Clock> own_clock;
    rt::Clock* clock = options.clock;
    if (clock == nullptr) {
        own_clock = std::make_shared<rt::SystemClock>();
        // The raw pointer stays valid when `own_clock` is moved into the task below, since moving
        // a shared_ptr leaves its object in place. A clock from the options gets no owner here, so
        // its caller must keep it alive until the close ends.
        clock = own_clock.get();
    }
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: sign-out close",
               sign_out_close(app, std::move(sessions), std::move(ended), options.budget, std::move(own_clock), clock));
}

void auth_changed(framework::App& app, bool signed_in, SignOutOptions options) {
    // Both states are looked up first because on_auth_changed and what it calls fetch them without
    // a check.
    if (app.try_state<AgentsState>() == nullptr || app.try_state<auth::AuthState>() == nullptr) return;
    on_auth_changed(app, signed_in, options);
}

// Releasing a hold that was set re-drives every session.
void set_quit_hold(framework::App& app, bool hold) {
    auto* state = app.try_state<AgentsState>();
    if (state == nullptr) return;
    // The exchange returns the previous value, so when two threads release the same hold only one
    // sees true and re-drives the sessions. Releasing a hold that was never set does nothing.
    const bool was = app.state<StopFlags>().quit_hold.exchange(hold);
    if (hold || !was) return;
    // Inputs that waited during the hold go out now.
    std::vector<SessionPtr> all;
    // The pointers are copied under the lock and used after it is released, so no session code
    // runs while the map is locked. The shared pointers keep a session alive even if it leaves the
    // map meanwhile.
    app.state<SessionsState>().sessions.with([&](const std::map<std::string, SessionPtr>& live) {
        for (const auto& [sid, session] : live) all.push_back(session);
    });
    for (const auto& session : all) session::Session::retry_paced(session, true);
}

}  // namespace corvane::agents
