// Queues one reply and posts it in a process of its own, for the outbox's
// crash-point tests: `probe DATA ORIGIN push|push_checked|flush [FILE N STEP
// before|after]` kills itself with SIGKILL at STEP of the N-th save of FILE
// ("pending_replies" or "context_refresh"), else prints "ok" once done.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/init/states.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include <boost/asio/awaitable.hpp>
#include "agents/inbox/outbox/outbox.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/killing_ops.h"
#include "support/runtime_stop.h"
#include "support/tasks.h"

namespace {

using namespace corvane;
using Json = nlohmann::ordered_json;

// Used for the item that push_checked builds and for the session that main records, so both name
// the same epoch, origin and owner. Owner 7 is also the id of the user main signs in.
agents::session::AgentProvenance provenance(const std::string& origin) {
    return agents::session::AgentProvenance{.ownership_epoch = 3, .origin = origin, .owner = 7};
}

// The content is fixed, so a reply posted again after a restart can be compared byte for byte with
// the first copy.
agents::session::ReplyFact reply() {
    agents::session::ReplyFact fact;
    fact.request = 5;
    fact.turn = 1;
    fact.text = "done";
    fact.stop_reason = "end_turn";
    return fact;
}

// Builds the outbox item by hand and uses the outbox's checked push, which reports a failed save.
// The reply is posted only once the save has succeeded; push leaves all of this to the inbox.
boost::asio::awaitable<void> push_checked(framework::App& app) {
    auto& state = app.state<agents::AgentsState>();
    auto& inbox = app.state<agents::inbox::InboxState>();
    Json item{{"kind", "reply"}, {"sid", "s-1"}, {"source", agents::session::to_json(provenance(app.state<auth::AuthState>().api_base()))}};
    const Json fields = agents::session::to_json(reply());
    // The fact's members are merged into the item itself, after kind, sid and source, and not
    // nested under a key of their own.
    for (const auto& [key, value] : fields.items()) item[key] = value;
    // Saving touches the disk, so it runs on a blocking thread. The references stay valid because
    // this coroutine waits for the work to finish before it goes on.
    auto id = co_await rt::blocking(app.state<rt::Runtime>(), [&state, &inbox, &item] {
        const auto now = agents::session::unix_secs(state.clock());
        return inbox.outbox.with([&](agents::outbox::Outbox& box) { return box.push_checked(item, now); });
    });
    if (id) co_await agents::inbox::post_entry(app, std::move(item), *id);
}

// Passes only the sid and the fact, with no provenance, unlike push_checked.
boost::asio::awaitable<void> push(framework::App& app) { co_await agents::inbox::reply(app, "s-1", reply()); }

}  // namespace

// Returns 2 for bad arguments, 3 when the app or its client cannot be made, and 0 once the
// operation is done. A run that reaches its kill point returns nothing.
int main(int argc, char** argv) {
    if (argc != 4 && argc != 8) return 2;
    const std::filesystem::path data{argv[1]};
    const std::string origin = argv[2];
    const std::string_view op = argv[3];
    // Declared before the app so that it is destroyed after it: the stores loaded below do their
    // file work through it.
    support::KillingOps ops;

    auto created = framework::App::create({});
    if (!created) return 3;
    auto app = std::move(*created);
    // The runtime comes first because the clients and states below are built on it.
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "probe"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 3;
    app->manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                        .store = [] { return auth::CredsStore::file; }});
    app->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
    // The outbox and the refresh store share the same ops, so one kill point can name a save of
    // either file.
    auto outbox = agents::outbox::Outbox::load(data / "agents" / "pending_replies.json", ops);
    agents::manage_states(
        *app,
        agents::Stores{.data_dir = data,
                       .refresh = agents::context_refresh::RefreshState::load(data / "agents" / "context_refresh.json", ops),
                       .outbox = std::move(outbox)},
        agents::StateDeps{.runtime = &runtime});
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t1", .user = {{"id", 7}}});
    // The session is put straight into the index in memory, so each run knows "s-1", including the
    // flush that follows a kill.
    agents::journal::IndexEntry entry;
    entry.sid = "s-1";
    entry.engine = "claude";
    entry.cwd = "/work/repo";
    entry.anchor = Json{{"kind", "discuss"}};
    entry.state = agents::session::State::exited;
    entry.started = 10;
    entry.agent_provenance = agents::session::to_json(provenance(origin));
    app->state<agents::SessionsState>().index.with(
        [&](agents::journal::Index& index) { index.sessions.push_back(std::move(entry)); });

    // Armed only after the stores are loaded, so the kill point is meant for the operation below.
    // For example, "pending_replies 2 rename after" with push dies in the outbox's second save,
    // the removal, just after its rename; the next flush then posts nothing more.
    if (argc == 8) {
        ops.armed = true;
        ops.file = argv[4];
        ops.cycle = std::strtoul(argv[5], nullptr, 10);
        ops.step = support::step_named(argv[6]);
        ops.after = std::string_view{argv[7]} == "after";
    }
    // The operation name is checked only here, so an unknown one returns 2 after the whole setup,
    // without printing "ok".
    if (op == "push")
        support::run_task(runtime, push(*app), std::chrono::seconds{30});
    else if (op == "push_checked")
        support::run_task(runtime, push_checked(*app), std::chrono::seconds{30});
    else if (op == "flush")
        support::run_task(runtime, agents::inbox::flush(*app), std::chrono::seconds{30});
    else
        return 2;
    // Printed only when the operation has returned, so a killed child leaves its output empty,
    // which the crash tests check.
    std::printf("ok\n");
    std::fflush(stdout);
    support::stop_pumping(runtime);
    return 0;
}
