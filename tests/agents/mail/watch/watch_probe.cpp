// Sorts an account's held mail in a process of its own, for the watch's
// crash-point tests: `watch_probe HOME ORIGIN LOCAL [WRITE STEP before|after]`
// drains the watch record of account LOCAL in HOME/data against the platform
// at ORIGIN, batch after batch, with each batch's plans carried out by the
// extension's stand-in found through HOME. It kills itself with SIGKILL at
// STEP of its WRITE-th record or plans write, else prints "quiet N" once
// nothing is due, N being the writes it made.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/google/extension.h"
#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/state.h"
#include "agents/runtime/state/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/google_account.h"
#include "support/killing_ops.h"
#include "support/tasks.h"
#include "watch_probe.h"

namespace {

using namespace corvane;
namespace watch = agents::watch;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Batch after batch of the due rows not offered yet, each sorted, settled
// and its plans carried out, until none is left.
asio::awaitable<void> drain(framework::App& app, std::string local, std::filesystem::path path,
                            auth::AuthContext context) {
    watch::IdSet offered;
    const watch::Triage triage{.words = "sort", .server = true};
    for (;;) {
        auto& ops = watch::ops_of(app);
        const auto record = watch::Record::read(path, ops);
        if (!record) co_return;
        auto rows = record->due(watch::unix_now(app), offered, agents::watch::probe::batch);
        if (rows.empty()) co_return;
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(*watch::id_of(row));
        offered.insert(ids.begin(), ids.end());
        auto sorted = co_await watch::sort_batch(triage, app, local, context, std::move(rows), *context.user_id);
        watch::settle_batch(path, local, ids, sorted.outcome, watch::unix_now(app), ops);
        if (!sorted.plans.empty())
            co_await watch::run_plans(std::move(sorted.plans), app, local, context, *context.user_id);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7) return 2;
    const std::filesystem::path home{argv[1]};
    const std::string origin{argv[2]};
    const std::string local{argv[3]};
    const auto data = home / "data";
    support::KillingOps ops;
    ops.armed = true;
    if (argc == 7) {
        ops.cycle = std::strtoul(argv[4], nullptr, 10);
        ops.step = support::step_named(argv[5]);
        ops.after = std::string_view{argv[6]} == "after";
    }
    auto created = framework::App::create({});
    if (!created) return 3;
    auto& app = **created;
    app.manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "probe"});
    auto& runtime = app.state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 3;
    app.manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    app.manage<machine::MachineState>(machine::MachineDeps{
        .machine_uid = "uid-1", .app_version = "1.0.0", .client = machine::shared_client(runtime).value()});
    app.manage<agents::AgentsState>(agents::Stores{.data_dir = data, .home = home},
                                    agents::StateDeps{.runtime = &runtime, .headless = true});
    app.manage<agents::google::Host>(agents::google::Host{
        .data_dir = data,
        .shellenv = [home]() -> asio::awaitable<agents::shellenv::ShellEnv> { co_return support::node_shell(home); },
        .version = "1.0.0",
    });
    app.manage<watch::WatchState>(watch::WatchState{.ops = &ops});
    auth::set_session(app.state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = Json{{"id", agents::watch::probe::owner}}});
    const auto context = app.state<auth::AuthState>().context().value();
    const auto path = agents::google::watch_file(data, local);
    if (!path) return 3;
    support::run_task(runtime, drain(app, local, *path, context), agents::watch::probe::run_limit);
    runtime.shutdown();
    std::printf("quiet %zu\n", ops.writes.load());
    return 0;
}
