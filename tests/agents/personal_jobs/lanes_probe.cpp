// The agent side on one private job's road, in a process of its own, for
// the crash-point tests of the private lanes: `lanes_probe DIR ORIGIN
// [CYCLE STEP before|after]` runs the program's agent start-up over the
// data folder DIR (its login shell finds the fake grok in DIR/bin), signed
// in as user 7 against the platform at ORIGIN, and asks for inbox polls on
// a manual clock until quiet. With a crash point it kills itself with
// SIGKILL at that step of the CYCLE-th write of a receipts file. Quiet: no
// poll or turn running and the receipts file unchanged over three polls.
// Prints "quiet WRITES".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/broker/grants.h"
#include "agents/broker/take_over.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/poll_gate.h"
#include "agents/inbox/poll/poll.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/init/init.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/killing_ops.h"
#include "support/runtime_stop.h"
#include "support/tasks.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr int quiet_polls = 3;
constexpr int longest_run = 200;  // polls before giving up

std::string receipts_bytes(const std::filesystem::path& dir) {
    std::string bytes;
    const auto folder = dir / "personal-jobs";
    if (!std::filesystem::exists(folder)) return bytes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += support::read_file(entry.path());
    return bytes;
}

bool busy(const agents::inbox::InboxState& inbox, agents::SessionsState& sessions) {
    if (inbox.poll_gate.running()) return true;
    return sessions.sessions.with([](const auto& map) {
        for (const auto& [sid, session] : map)
            if (session->busy()) return true;
        return false;
    });
}

int probe(int argc, char** argv) {
    if (argc != 3 && argc != 6) return 2;
    const std::filesystem::path dir{argv[1]};
    const std::string origin{argv[2]};

    support::KillingOps ops;
    // Armed only for a crash point: a step of none would meet every read.
    if (argc == 6) {
        ops.armed = true;
        ops.cycle = std::stoul(argv[3]);
        ops.step = support::step_named(argv[4]);
        ops.after = std::string_view{argv[5]} == "after";
    }
    auto created = framework::App::create({});
    if (!created) return 2;
    auto app = std::move(*created);
    // After the application, so its sleepers go before the runtime does.
    rt::ManualClock clock;
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "probe"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 2;
    app->manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    auth::set_session(app->state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = nlohmann::ordered_json{{"id", 7}}});
    auto shared = machine::shared_client(runtime);
    if (!shared) return 2;
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    app->manage<agents::RefreshSeams>(agents::RefreshSeams{.probe_usage = [](framework::App&) {}});

    agents::InitOptions options;
    options.identifier = "corvane-lanes-probe";
    options.data_dir = dir;
    options.home = dir;
    options.temp_dir = dir;
    options.tasks = agents::Tasks::none;
    const agents::shellenv::ShellEnv shell{.path = {(dir / "bin").string(), "/usr/bin", "/bin"},
                                           .home = dir.string()};
    options.capture = [shell] { return shell; };
    options.clock = &clock;
    options.lane_ops = &ops;
    options.start_poll = [&app] { agents::inbox::start_poll(*app); };
    agents::init(*app, std::move(options));
    // As the program's start-up wires the starts.
    auto& services = agents::commands::start_services(*app);
    app->manage<agents::broker::AppBroker>(*app);
    services.broker = &app->state<agents::broker::AppBroker>();
    services.grants = &app->state<agents::broker::AppBroker>();
    agents::commands::install_sink_waits(*app, agents::recovery::before_ack);

    auto& sessions = app->state<agents::SessionsState>();
    const auto& inbox = app->state<agents::inbox::InboxState>();
    std::string last = receipts_bytes(dir);
    int unchanged = 0;
    int code = 3;
    for (int poll = 1; poll <= longest_run; ++poll) {
        agents::inbox::request_poll(*app);
        static_cast<void>(support::wait_until([&] { return !busy(inbox, sessions); }, 60s));
        // A claim renewal is due on its own clock.
        clock.advance(31s);
        auto seen = receipts_bytes(dir);
        unchanged = seen == last && !busy(inbox, sessions) ? unchanged + 1 : 0;
        last = std::move(seen);
        if (unchanged == quiet_polls) {
            code = 0;
            break;
        }
    }
    std::printf("%s %zu\n", code == 0 ? "quiet" : "busy", ops.writes.load());
    std::fflush(stdout);
    for (auto& [sid, session] : sessions.sessions.copy())
        static_cast<void>(support::run_task(runtime, session->close(), 20s));
    support::stop_pumping(runtime);
    return code;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // The engine's tool configuration runs this executable as the broker's
    // client, as it runs the program.
    corvane::agents::broker::take_over_if_broker();
    return corvane::probe(argc, argv);
}
