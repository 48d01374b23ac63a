// Runs one engine step in a process of its own, for the crash-point test:
// `engine_step_probe STEPS CLAUDE STEP WALL PROGRAM [ARGS...]` runs the step
// on PROGRAM as its adapter, the step folder under STEPS and Claude's
// folder at CLAUDE, then prints the outcome's word. WALL, when not 0, is
// the computer's time in Unix seconds as the run sees it.

#include <cstdio>
#include <string>

#include "agents/connection/engine_step/step_run.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/tasks.h"

int main(int argc, char** argv) {
    using namespace corvane;
    using namespace corvane::agents::engine_step;
    if (argc < 6) return 2;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "probe"}};
    rt::SystemClock system;
    rt::ManualClock manual;
    const std::string wall{argv[4]};
    rt::Clock* clock = &system;
    if (wall != "0") {
        manual.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{std::stoll(wall)}});
        clock = &manual;
    }
    Launch launch{.program = argv[5],
                  .args = {argv + 6, argv + argc},
                  .env = {{"PATH", "/usr/bin:/bin"}},
                  .claude_dir = std::filesystem::path{argv[2]}};
    Order order{.step = argv[3], .engine = "claude-agent", .profile = "default", .model = "default",
                .system = "s", .prompt = "p", .seconds = 60, .answer_max = 100};
    auto [sender, receiver] = msg_channel();
    StopSource stop;
    support::run_task(runtime,
                      run_with(std::move(launch), argv[1], std::move(order), std::move(sender), stop.take_watch(),
                               nullptr, RunOptions{.clock = clock}),
                      std::chrono::seconds{60});
    std::string word = "no end";
    while (auto message = receiver.try_receive()) {
        if (const auto* end = std::get_if<Msg::End>(&message->value)) {
            if (std::holds_alternative<Outcome::Done>(end->outcome.value)) word = "done";
            if (const auto* failed = std::get_if<Outcome::Failed>(&end->outcome.value)) word = failed->reason;
        }
    }
    std::printf("%s\n", word.c_str());
    runtime.shutdown();
    return 0;
}
