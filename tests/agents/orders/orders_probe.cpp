// Runs one orders worker pass in a process of its own, for the crash-point
// tests: `orders_probe DATA ORIGIN [SAVE STEP before|after | marker]` beats
// one "repo_clone" order against the platform at ORIGIN. Its routine
// appends a line to DATA/markers; the probe kills itself with SIGKILL at
// the chosen write step of the pass's SAVE-th ledger save (1 applying,
// 2 answer, 3 done) or right after the marker.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "agents/init/states.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/killing_ops.h"
#include "support/runtime_stop.h"
#include "support/tasks.h"

namespace {

using namespace corvane;
namespace orders = agents::orders;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path data = argv[1];
    const std::string origin = argv[2];
    support::KillingOps ops;
    bool kill_after_marker = false;
    if (argc == 4 && std::string_view{argv[3]} == "marker") kill_after_marker = true;
    if (argc == 6) {
        ops.armed = true;
        ops.cycle = std::stoul(argv[3]);
        ops.step = support::step_named(argv[4]);
        ops.after = std::string_view{argv[5]} == "after";
    }
    auto created = framework::App::create({});
    if (!created) return 2;
    auto& app = **created;
    app.manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "probe"});
    auto& runtime = app.state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    if (!client) return 2;
    app.manage<auth::AuthState>(origin, auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
    app.manage<machine::MachineState>(machine::MachineDeps{
        .machine_uid = "m-1", .app_version = "1.0.0", .client = machine::shared_client(runtime).value()});
    agents::manage_states(app, agents::Stores{.data_dir = data, .home = data},
                          agents::StateDeps{.runtime = &runtime, .headless = true});
    auth::set_session(app.state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    orders::install_frame(app);
    orders::orders_state(app).ledger_ops = &ops;
    orders::order_owners(app).repository = [data, kill_after_marker](framework::App&, std::uint64_t id, orders::OrderKind,
                                                                     orders::Repository, bool, auth::AuthContext) {
        {
            std::ofstream markers{data / "markers", std::ios::app};
            markers << id << "\n";
        }
        if (kill_after_marker) ::kill(::getpid(), SIGKILL);
        return orders::maybe_now(orders::Answer::success());
    };
    const orders::Order order{.id = 1, .kind = orders::order_kind_of("repo_clone"), .args = {{"repository", "o/n"}}};
    const auto context = app.state<auth::AuthState>().context().value();
    support::run_task(runtime, orders::work(app, {order}, context));
    support::stop_pumping(runtime);
    std::printf("done\n");
    return 0;
}
