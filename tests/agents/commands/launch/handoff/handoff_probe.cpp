// Hands a blocked session's unsent inputs over to its backup in a process of
// its own, for the crash-point tests: `handoff_probe DIR [N before|after]`
// kills itself with SIGKILL at the N-th durable step of the hand-over (a
// write, file flush, rename or folder flush), else prints "ok STEPS" with
// the number of steps it made, or the error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/commands/launch/handoff/handoff_start.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/init/states.h"
#include "handoff_probe.h"
#include "rt/runtime.h"
#include "support/killing_ops.h"

namespace {

using namespace corvane::agents;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::filesystem::path dir{argv[1]};
    corvane::support::KillingOps ops;
    if (argc >= 4) {
        ops.at_step = std::strtoull(argv[2], nullptr, 10);
        ops.after = std::string_view{argv[3]} == "after";
    }
    auto loaded = journal::Index::load_status(dir / "agents" / "index.json");
    auto refresh = context_refresh::RefreshState::load(dir / "agents" / "context_refresh.json", ops);
    corvane::rt::Runtime runtime{corvane::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "probe"}};
    AgentsState state{{.data_dir = dir, .headless = false}};
    SessionsState sessions{dir, state.clock(), std::move(loaded.index)};
    ops.armed = true;
    const auto handed = commands::prepare_handoff_inputs(sessions, *refresh, probe::source_summary(),
                                                         probe::backup_sid, probe::unsent(), probe::checkpoint, ops);
    if (!handed) {
        std::printf("error: %s\n", handed.error().c_str());
        return 0;
    }
    std::printf("ok %zu %zu\n", handed->size(), ops.steps.load());
    return 0;
}
