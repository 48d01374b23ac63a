// The agent side after a restart, in a process of its own, for the
// crash-point tests of recovery: `recovery_probe DIR ORIGIN NOW [CYCLE STEP
// before|after]` runs the program's own start-up over the data folder DIR,
// signed in as user 7 against the platform at ORIGIN, then the 5 s ticks on a
// manual clock that starts at NOW (Unix seconds) and moves a second at a
// time. With a crash point it kills itself with SIGKILL at that step of the
// CYCLE-th queue write. It ends once quiet: no pass running and the queue's
// inputs and operation phases unchanged for 90 s. Prints "quiet WRITES".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/init/init.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/killing_ops.h"
#include "support/runtime_stop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr int quiet_ticks = 18;     // 90 s without a change
constexpr int longest_run = 3'600;  // simulated seconds before giving up

// What "nothing changed" compares: every input whole, and each
// operation's phase (its retry times move on every pass that waits).
std::string snapshot(agents::context_refresh::RefreshState& refresh) {
    return refresh.with_store([](const agents::refresh_store::Store& store) {
        auto data = store.data();
        for (auto& op : data.operations) {
            op.retry_at = 0;
            op.detail.reset();
        }
        return agents::refresh_store::encode(data).value_or("");
    });
}

bool busy(agents::context_refresh::RefreshState& refresh) {
    if (refresh.task_running(std::string{agents::context_refresh::settlement_task})) return true;
    const auto ids = refresh.with_store([](const agents::refresh_store::Store& store) {
        std::vector<std::string> out;
        for (const auto& op : store.data().operations) out.push_back(op.operation);
        return out;
    });
    for (const auto& id : ids)
        if (refresh.task_running(id)) return true;
    return false;
}

int probe(int argc, char** argv) {
    if (argc != 4 && argc != 7) return 2;
    const std::filesystem::path dir{argv[1]};
    const std::string origin{argv[2]};
    const auto now = std::chrono::seconds{std::stoll(argv[3])};

    support::KillingOps ops;
    ops.armed = true;
    if (argc == 7) {
        ops.cycle = std::stoul(argv[4]);
        ops.step = support::step_named(argv[5]);
        ops.after = std::string_view{argv[6]} == "after";
    }
    auto created = framework::App::create({});
    if (!created) return 2;
    auto app = std::move(*created);
    // After the application, so its sleepers go before the runtime does.
    rt::ManualClock clock{std::chrono::system_clock::time_point{now}};
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "probe"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 2;
    app->manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    auth::set_session(app->state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = nlohmann::ordered_json{{"id", 7}}});
    auto shared = machine::shared_client(runtime);
    if (!shared) return 2;
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});

    agents::InitOptions options;
    options.identifier = "corvane-recovery-probe";
    options.data_dir = dir;
    options.home = dir;
    options.temp_dir = dir;
    options.tasks = agents::Tasks::none;
    options.capture = [] { return agents::shellenv::ShellEnv{}; };
    options.clock = &clock;
    options.queue_ops = &ops;
    agents::init(*app, std::move(options));

    auto& refresh = app->state<agents::context_refresh::RefreshState>();
    std::string last = snapshot(refresh);
    int unchanged = 0;
    int code = 3;
    for (int second = 1; second <= longest_run; ++second) {
        clock.advance(1s);
        if (second % 5 == 0) {
            agents::context_refresh::tick(*app);
            agents::recovery::tick(*app);
        }
        // What the clock woke and the ticks started runs to its next wait,
        // or for a moment: a pass waiting on the clock itself (a report's
        // pause) goes on once time moves.
        static_cast<void>(support::wait_until([&] { return !busy(refresh); }, 50ms));
        if (second % 5 != 0) continue;
        auto seen = snapshot(refresh);
        unchanged = seen == last && !busy(refresh) ? unchanged + 1 : 0;
        last = std::move(seen);
        if (unchanged == quiet_ticks) {
            code = 0;
            break;
        }
    }
    std::printf("%s %zu\n", code == 0 ? "quiet" : "busy", ops.writes.load());
    std::fflush(stdout);
    support::stop_pumping(runtime);
    return code;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::probe(argc, argv); }
