// Hands a blocked session's unsent inputs over to its backup in a process of
// its own, for the crash-point tests: `handoff_probe DIR [N before|after]`
// kills itself with SIGKILL at the N-th durable step of the hand-over (a
// write, file flush, rename or folder flush), else prints "ok STEPS" with
// the number of steps it made, or the error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "agents/launch/handoff/handoff_start.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/state.h"
#include "handoff_probe.h"
#include "rt/runtime.h"

namespace {

using namespace corvane::agents;

class KillingOps : public corvane::durable::FileOps {
public:
    bool armed = false;
    std::size_t at = 0;  // 0: never
    bool after = false;
    std::size_t steps = 0;

    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        return around([&] { return FileOps::write(fd, bytes, size); });
    }
    int fsync(int fd) override {
        return around([&] { return FileOps::fsync(fd); });
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return around([&] { return FileOps::rename(from, to); });
    }
    int fsync_dir(int fd) override {
        return around([&] { return FileOps::fsync_dir(fd); });
    }

private:
    template <typename Call>
    std::invoke_result_t<Call> around(Call call) {
        if (!armed) return call();
        const bool hit = ++steps == at;
        if (hit && !after) ::kill(::getpid(), SIGKILL);
        auto result = call();
        if (hit && after) ::kill(::getpid(), SIGKILL);
        return result;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::filesystem::path dir{argv[1]};
    KillingOps ops;
    if (argc >= 4) {
        ops.at = std::strtoull(argv[2], nullptr, 10);
        ops.after = std::string_view{argv[3]} == "after";
    }
    auto loaded = journal::Index::load_status(dir / "agents" / "index.json");
    auto refresh = context_refresh::RefreshState::load(dir / "agents" / "context_refresh.json", ops);
    corvane::rt::Runtime runtime{corvane::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "probe"}};
    AgentsState state{Stores{.data_dir = dir, .index = std::move(loaded.index), .refresh = std::move(refresh)},
                      StateDeps{.runtime = &runtime, .headless = false}};
    ops.armed = true;
    const auto handed = commands::prepare_handoff_inputs(state, probe::source_summary(), probe::backup_sid,
                                                         probe::unsent(), probe::checkpoint, ops);
    if (!handed) {
        std::printf("error: %s\n", handed.error().c_str());
        return 0;
    }
    std::printf("ok %zu %zu\n", handed->size(), ops.steps);
    return 0;
}
