// The neighbours that are still stand-ins, one line each, so that the owner
// who lands the real module removes its line here.

#include <gtest/gtest.h>

#include "agents/capacity.h"
#include "agents/commands/account_neighbours.h"
#include "agents/commands/prepared_account.h"
#include "agents/commands/start_neighbours.h"
#include "agents/disk.h"
// Launch pipeline: a running session's turn admission.
#include "agents/commands/turn_notes.h"
#include "agents/commands/turn_waits.h"
// Launch pipeline: the grant's and inventory hold's neighbours.
#include "agents/commands/broker_neighbours.h"
// Launch pipeline: the spawn, completion and retirement's neighbours.
#include "agents/commands/start_services.h"
// Launch pipeline: the start entry's neighbours.
#include "agents/commands/entry_neighbours.h"
// Launch pipeline: the attempts' and admitted start's neighbours.
#include "agents/commands/attempt_neighbours.h"
#include "agents/commands/lane_permit.h"
// Session commands: what the close, start refusal and add folder tell.
#include "agents/commands/session_changes.h"
#include "agents/commands/lane_cancel.h"
#include "agents/context_refresh.h"
#include "agents/desktop_api.h"
#include "agents/desktop_post.h"
#include "agents/engine_step/neighbours.h"
#include "agents/engines/accounts.h"
#include "agents/engines/status.h"
#include "agents/google_boundary.h"
#include "agents/inbox.h"
#include "agents/login_entry.h"
#include "agents/login_remote.h"
#include "agents/orders/owners.h"
#include "agents/outbox.h"
#include "agents/personal_inputs.h"
#include "agents/recovery.h"
#include "agents/report.h"
#include "agents/resources_enforcer.h"
#include "agents/session.h"
#include "agents/session/object.h"
#include "agents/session/start.h"
#include "agents/shellenv.h"
#include "agents/upgrade.h"
#include "agents/siblings.h"
#include "agents/supervisor_hooks.h"
#include "agents/supervisor_threshold.h"
#include "agents/usage.h"
#include "agents/usage_read.h"

namespace corvane::agents {
namespace {

TEST(StandIns, ListedForTheirOwners) {
    static_assert(session::port_records_are_stand_ins, "lanes, results and more: the sink's records");
    static_assert(google::boundary_is_stand_in, "Google helper: the home of the helper's tool boundary");
    static_assert(resources::enforcer_is_stand_in, "resource protection: the session's scope, attach and release");
    static_assert(session::selection_rules_are_stand_in, "launch pipeline: continuation_selection_confirmed");
    static_assert(session::start_neighbours_are_stand_ins, "lanes, Google helper: the start's neighbours");
    static_assert(context_refresh::stand_in, "durable input queue: the context refresh, its tick and cancel");
    static_assert(desktop_post::stand_in, "machine presence, server inbox: the shared platform client");
    static_assert(recovery::stand_in, "restart recovery: classification, status texts and the tick");
    static_assert(commands::account_neighbours_are_stand_ins,
                  "supervisor, context refresh, headless mode: what the account, binding and folder commands tell");
    // Prepared start.
    static_assert(commands::prepared_neighbours_are_stand_ins,
                  "supervisor: the prepared start's refusal and admission notes");
    static_assert(shellenv::capture_is_stand_in, "engine CLI provisioning: the login-shell capture");
    static_assert(siblings_are_stand_ins,
                  "broker, browser tools, sweeps, housekeeping, Gemini's folder, the supervisor's parked asks, "
                  "sign-in marks and released naming");
    static_assert(supervisor::hooks_are_stand_ins, "supervisor: the replan after a post, parked asks");
    // Engine sign-in.
    static_assert(commands::from_session_is_stand_in, "engine CLI provisioning: FROM_SESSION of the sign-in entry");
    static_assert(login_remote::managed_groups_are_stand_in, "machine presence: the managed groups of the remote state");
    static_assert(report::stand_in, "server inbox: the session-report queue and drain");
    static_assert(upgrade::stand_in, "engine CLI provisioning: the launch repair");
    static_assert(headless::github::cancel_is_stand_in, "headless mode: cancelling the GitHub job");
    static_assert(personal_jobs::inputs_are_stand_in, "private lanes: a lane session's input bindings");
    static_assert(supervisor::refusal_notes_are_stand_ins, "supervisor: the refusal reasons and notes of a start");
    static_assert(personal_jobs::lanes_are_stand_ins,
                  "private lanes: the lane configuration, its store and the proof's validation");
    static_assert(broker::broker_is_stand_in, "MCP broker: the grant body, listener, handles and local servers");
    static_assert(commands::turn_notes_are_stand_ins, "supervisor: a turn admission's start-attempt note");
    static_assert(orders::owners_are_stand_ins,
                  "disk care, headless mode, engine CLI provisioning, Google helper: the owners of 13 order kinds");
    static_assert(commands::start_services_are_stand_ins,
                  "supervisor, broker, resources, context refresh, private lanes: the start gate, "
                  "the grant wait, rebuild and reserved revocation, and the refresh check of a start's spawn");
    // Launch pipeline: the start entry's neighbours.
    static_assert(commands::entry_neighbours_are_stand_ins,
                  "supervisor, resources, context refresh, private lanes: the start entry's open supervisor gate, "
                  "park, pending refreshes and missing lane store");
    // Attempts and the admitted start.
    static_assert(supervisor::start_notes_are_stand_ins,
                  "supervisor: start attempt, success, hand-off refusal, refused and temporary notes; signed_in_state");
    static_assert(recovery::store_check_is_stand_in, "restart recovery: the saved input store's check of a start");
    static_assert(personal_jobs::lane_permit_is_stand_in, "private lanes: the held lane reservation");
    // Turn control and steering.
    static_assert(personal_jobs::lane_cancel_neighbours_are_stand_ins,
                  "private lanes: the lane context, the receipt store, the cancel post and the live sessions");
    static_assert(supervisor::threshold_is_stand_in, "supervisor: the context threshold of an automatic stop");
    static_assert(broker::step_handles_are_stand_ins, "MCP broker: an engine step's handle, mint_step and drop_step");
    static_assert(disk::watch_is_stand_in, "disk care: the free-space watch loop");
    static_assert(commands::turn_guards_are_stand_ins, "supervisor, resources: a turn's disk-floor hold and resource gate");
    static_assert(commands::session_neighbours_are_stand_ins, "supervisor: note_page_refusal of a page's start refusal");
    SUCCEED();
}

}  // namespace
}  // namespace corvane::agents
