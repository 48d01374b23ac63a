/*
 * Turns a session that has started into a registered one, by one of two routes. A refresh is
 * validated again, then handed to RefreshState as a successor, and returns early. Any other
 * session goes into the live map, after which its handshake and options are remembered for the
 * engine. The refresh validation is the only step that returns an error, and it comes before any
 * state is changed.
 */
#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/engines/state.h"
#include "agents/commands/launch/owned/accepted_start.h"
#include "agents/commands/launch/owned/continuation_start.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/spawn/start_spawn.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/session/object/object.h"
#include "framework/app.h"

namespace corvane::agents::commands {

std::expected<session::SessionSummary, std::string> register_started_session(framework::App& app,
                                                                             StartServices& services,
                                                                             const Registration& started) {
    auto& sessions = app.state<SessionsState>();
    auto& folders = app.state<repos::ReposState>();
    auto& accounts = app.state<profiles::ProfilesState>();
    auto& session = *started.session;
    const auto touch = started.touch_repos ? TouchFolder::yes : TouchFolder::no;

    if (started.refresh) {
        if (auto valid = services.validate_refresh(*started.refresh); !valid) return std::unexpected(valid.error());
        session.stage_corvane_tools_ready(true);
        if (started.agent_anchor) {
            // The accepted start and the session's record are written within one hold of the
            // registry.
            accounts.profiles.with([&](profiles::Profiles& registry) {
                record_accepted_start(sessions, folders, accounts, registry, *started.entry, touch);
                record(sessions, session.summary());
            });
        }
        // A successor is not put into the live map here, and parked refreshes are not woken for
        // it.
        app.state<context_refresh::RefreshState>().add_successor(session.sid, started.session);
        return session.summary();
    }

    if (started.agent_anchor) {
        session.stage_corvane_tools_ready(true);
        accounts.profiles.with([&](profiles::Profiles& registry) {
            record_accepted_start(sessions, folders, accounts, registry, *started.entry, touch);
        });
    }
    if (started.minted || started.lane) session.stage_corvane_tools_ready(true);
    auto first = session.summary();
    // The pointer goes into first, so that summary has to stay a named local while the agent is
    // read.
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&first.anchor.kind))
        services.supervisor->clear_refusal_detail(agent->agent);
    // A session registered under the same id before is let go.
    sessions.sessions.with([&](auto& live) { live.insert_or_assign(session.sid, started.session); });
    // Follows the insert, so whatever wakes up can already find this session in the live map.
    app.state<context_refresh::RefreshState>().wake_parked();
    // Taken afresh after registration. The label and workflow are set on this copy, not on the
    // session, and before remember_handshake receives it.
    auto summary = session.summary();
    summary.label = started.label;
    summary.workflow = started.workflow;
    remember_handshake(app.state<engines::EnginesState>(), started.engine, started.row, summary);
    remember_options(app, started.engine, summary.config_options, &started.row);
    // The shared account is left out; only a start on a named account sets off a usage probe.
    if (started.account != "default") services.probe_account_usage(app, started.engine, started.account);
    return summary;
}

}  // namespace corvane::agents::commands
