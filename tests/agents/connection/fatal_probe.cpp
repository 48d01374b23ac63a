// Dies of an exception escaping under a lock while a child runs, as a state
// lock's critical section that throws would. Prints the child's group first.
// With "--no-handler" the fatal path is not installed.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "agents/connection/process/process.h"

namespace {
void fail(bool really) {
    if (really) throw std::runtime_error("an exception under a state lock");
}

void critical_section(std::mutex& state) noexcept {
    std::lock_guard lock{state};
    fail(true);
}
}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::agents::process;
    if (argc < 2 || std::strcmp(argv[1], "--no-handler") != 0) install_fatal_handler();
    Command command{.program = "sleep", .args = {"1000"}, .stdin_mode = Stdio::null};
    auto child = platform::spawn(command);
    if (!child) return 2;
    std::printf("%d\n", child->id());
    std::fflush(stdout);
    std::mutex state;
    critical_section(state);
}
