#include "agents/init/states.h"

#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/disk/housekeeping/shared_folders.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/options/state.h"
#include "agents/engines/state.h"
#include "agents/inbox/answer_holder.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox_state.h"
#include "agents/personal_jobs/records/state.h"
#include "agents/commands/launch/handoff/refresh_start.h"
#include "agents/orders/worker.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/provisioning/quarantine/quarantine.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/context_refresh/ready/commands/refresh_ready.h"
#include "agents/runtime/inventory/collect/collect.h"
#include "agents/runtime/inventory/report_claims.h"
#include "agents/runtime/readiness/sign_in_rows/sign_in_rows.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/signin/login/logins.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/handout.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    const auto data_dir = stores.data_dir;
    durable::FileOps& lane_ops = deps.lane_ops != nullptr ? *deps.lane_ops : durable::system_ops();
    app.manage<AgentsState>(SharedFacts{.data_dir = stores.data_dir,
                                        .home = stores.home,
                                        .release_app = stores.release_app,
                                        .clock = deps.clock,
                                        .headless = deps.headless});
    const auto& agents = app.state<AgentsState>();
    app.manage<SessionsState>(data_dir, agents.clock(), std::move(stores.index));
    app.manage<capacity::CapacityState>(std::move(stores.ledger));
    app.manage<repos::ReposState>(std::move(stores.repos), data_dir, stores.home);
    app.manage<profiles::ProfilesState>(std::move(stores.profiles), data_dir, stores.home, &agents.clock());
    app.manage<personal_jobs::State>(lane_ops);
    // An outbox handed over without its file (nothing loaded it) keeps its
    // entries in the data folder like a loaded one: an answer is posted only
    // once it is saved.
    if (stores.outbox.path.empty()) stores.outbox.path = data_dir / "agents" / outbox::file_name;
    app.manage<inbox::InboxState>(std::move(stores.outbox), std::move(stores.lost_summaries), data_dir,
                                  agents.clock());
    app.manage<inventory::ReportClaims>();
    inventory::install_collect(app);
    app.manage<login::Logins>(agents.clock(), agents.headless(), data_dir);
    manage_sign_in_hooks(app);
    app.manage<shellenv::LoginShell>(deps.runtime, agents.home(), std::move(deps.capture));
    app.manage<StopFlags>();
    app.manage<machine::AgentsHandout>();
    app.manage<context_refresh::RefreshState>(std::move(stores.refresh), agents.clock());
    // The launch side, above the refresh engine, starts a pass's successor
    // and checks it before the switch.
    app.state<context_refresh::RefreshState>().set_successor_hooks(
        {.start = commands::prepare_refresh, .ready = commands::validate_refresh_ready});
    app.manage<engines::EnginesState>();
    app.manage<gate::Gate>(agents.clock());
    app.manage<quarantine::VerdictCache>();
    app.manage<options::OptionsState>(agents.data_dir(), std::move(stores.options), std::move(stores.catalogs));
    orders::orders_state(app).facts =
        orders::OrdersFacts{.data_dir = agents.data_dir(), .clock = &agents.clock(), .headless = agents.headless()};
    app.manage<housekeeping::SharedFolders>(stores.home, stores.release_app);
}

namespace {

// What holds the answer of the request a reply the queue awaits the post
// of answers, the outbox as start-up loaded it.
inbox::AnswerHolder holder_of(const refresh_store::Store& store, const outbox::Outbox& replies,
                              const outbox::Item& item) {
    const auto source = session::read_provenance(item["source"]);
    if (!source) return inbox::AnswerHolder::nothing;
    // The item is the reply's fields with the three the outbox adds.
    auto fields = item;
    for (const auto* added : {"kind", "sid", "source"}) fields.erase(added);
    const auto reply = session::read_reply(fields);
    if (!reply) return inbox::AnswerHolder::nothing;
    const auto held = store.held_reply(*source, item.value("sid", std::string{}), *reply);
    const auto& attempt = reply->attempt ? reply->attempt : held.attempt;
    return inbox::answer_holder(inbox::RequestFacts{.standing = held.standing,
                                                    .refused = !held.refusal.empty(),
                                                    .outbox = replies.answer_held(item["source"], reply->request, attempt),
                                                    .parked = false});
}

}  // namespace

void take_owed_replies(context_refresh::RefreshState& refresh, outbox::Outbox& replies, std::uint64_t now) {
    refresh.with_store([&](const refresh_store::Store& store) {
        // Told apart as the settle tells them: an outbox an earlier build
        // wrote may hold the reply scrubbed where the queue holds it in
        // clear. A reply held back behind a notice of its request stays
        // there: the notice, in the outbox or taken, is the answer.
        for (auto& item : store.pending_replies()) {
            if (replies.holds_reply(item) || inbox::notice_answers(holder_of(store, replies, item))) continue;
            replies.append(std::move(item), now);
            replies.saved();
        }
        // A notice the queue owes whose entry an earlier run could not save
        // is posted again; an outbox that holds any answer of the request
        // keeps that one.
        inbox::take_owed_notices(store, replies, now);
    });
}

}  // namespace corvane::agents
