// The neighbours that are still stand-ins, one line each, so that the owner
// who lands the real module removes its line here.

#include <gtest/gtest.h>

#include "agents/capacity/capacity.h"
#include "agents/launch/prepared/prepared_account.h"
#include "agents/launch/checks/start_neighbours.h"
#include "agents/disk/disk.h"
// Launch pipeline: a running session's turn admission.
#include "agents/launch/turn_admission/turn_notes.h"
#include "agents/launch/handoff/turn_waits.h"
// Launch pipeline: the grant's and inventory hold's neighbours.
#include "agents/launch/grant/broker_neighbours.h"
// Launch pipeline: the spawn, completion and retirement's neighbours.
#include "agents/launch/spawn/start_services.h"
// Launch pipeline: the start entry's neighbours.
#include "agents/launch/entry/entry_neighbours.h"
// Launch pipeline: the attempts' and admitted start's neighbours.
#include "agents/launch/attempts/attempt_neighbours.h"
// Session commands: what the close, start refusal and add folder tell.
#include "agents/commands/changes/session_changes.h"
#include "agents/queue/refresh/context_refresh.h"
#include "agents/inbox/call/desktop_api.h"
#include "agents/engines/accounts.h"
#include "agents/engines/status.h"
#include "agents/inbox/inbox.h"
#include "agents/accounts/commands/login_entry.h"
#include "agents/orders/owners.h"
#include "agents/inbox/outbox.h"
#include "agents/resources/mod.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"
#include "agents/provisioning/shellenv.h"
#include "agents/runtime/state/siblings.h"
#include "agents/capacity/usage/usage.h"
#include "agents/capacity/usage/read.h"

namespace corvane::agents {
namespace {

TEST(StandIns, ListedForTheirOwners) {
    static_assert(orders::owners_are_stand_ins, "mail watch: the owners of the 5 Google reading kinds");
    SUCCEED();
}

}  // namespace
}  // namespace corvane::agents
