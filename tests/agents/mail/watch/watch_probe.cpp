// Watches one account in a process of its own, for the watch's crash-point
// tests: `watch_probe HOME ORIGIN LOCAL [FILE N STEP before|after]` is the
// worker of account LOCAL in HOME/data under the platform at ORIGIN: it
// polls, and after each poll waits for the account's drain to end, until a
// poll finds nothing new and nothing is held. The extension's stand-in is
// found through HOME. It kills itself with SIGKILL at STEP of its N-th
// write of FILE ("record" or "plans"), else prints "quiet N", N being the
// writes it made.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/init/states.h"
#include "agents/mail/watch/poll.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/triage.h"
#include "agents/mail/watch/workers.h"
#include "agents/init/states.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/google_account.h"
#include "support/killing_ops.h"
#include "support/runtime_stop.h"
#include "support/core.h"
#include "support/tasks.h"
#include "watch_probe.h"

namespace {

using namespace corvane;
namespace watch = agents::watch;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

bool draining(const std::string& local) {
    return watch::triage_queues([&](watch::Queues& queues) { return queues.queues.contains(local); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 8) return 2;
    const std::filesystem::path home{argv[1]};
    const std::string origin{argv[2]};
    const std::string local{argv[3]};
    const auto data = home / "data";
    support::KillingOps ops;
    ops.armed = true;
    if (argc == 8) {
        ops.file = local + (std::string_view{argv[4]} == "record" ? ".json" : ".plans.json");
        ops.cycle = std::strtoul(argv[5], nullptr, 10);
        ops.step = support::step_named(argv[6]);
        ops.after = std::string_view{argv[7]} == "after";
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
    agents::manage_states(app, agents::Stores{.data_dir = data, .home = home},
                          agents::StateDeps{.runtime = &runtime, .headless = true});
    app.manage<agents::google::Host>(agents::google::Host{
        .data_dir = data,
        .shellenv = [home]() -> asio::awaitable<agents::shellenv::ShellEnv> { co_return support::node_shell(home); },
        .version = "1.0.0",
    });
    app.manage<watch::WatchState>(watch::WatchState{.ops = &ops, .data_dir = data, .headless = true});
    auth::set_session(app.state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = Json{{"id", agents::watch::probe::owner}}});
    const auto context = app.state<auth::AuthState>().context().value();
    // This process is the account's worker.
    auto watching = watch::Watching::load(data, local, ops);
    if (!watching.path) return 3;
    watching.stop = std::make_shared<std::atomic<bool>>(false);
    {
        auto& workers = watch::WORKERS();
        std::lock_guard lock{workers.mutex};
        if (!workers.map) workers.map.emplace();
        workers.map->insert_or_assign(local, watch::Worker{.api_base = origin, .stop = watching.stop,
                                                           .user = agents::watch::probe::owner});
    }
    // Polls until a poll leaves nothing held and reads nothing new, each
    // time waiting for the drain it started to end.
    bool quiet = false;
    for (std::size_t round = 0; round < agents::watch::probe::most_polls && !quiet; ++round) {
        const auto seen = watching.record.seen;
        support::run_task(runtime, watch::poll(app, context, local, watching), agents::watch::probe::run_limit);
        if (!support::wait_until([&local] { return !draining(local); }, agents::watch::probe::run_limit)) return 4;
        const auto record = watch::Record::read(*watching.path);
        quiet = record && record->pending.empty() && record->seen == seen;
    }
    if (!quiet) return 4;
    support::stop_pumping(runtime);
    std::printf("quiet %zu\n", ops.writes.load());
    return 0;
}
