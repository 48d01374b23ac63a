// A program that ends only through the orderly quit's SIGTERM road; it
// reports each clean-up step on standard output for the test that signals it.
// With the argument "blocked", a blocking job that never ends holds one of
// the runtime's threads, as a keychain prompt or a hung request would.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.h"
#include "rt/runtime.h"
#include "shutdown/ending.h"
#include "shutdown/shutdown.h"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    using namespace std::chrono_literals;
    auto app = framework::App::create({});
    if (!app) return 90;
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "child"}};
    shutdown::Hooks hooks;
    hooks.realtime_close = [] { say("realtime_close"); };
    hooks.agents_shutdown = [](shutdown::StopReason reason) {
        say(reason == shutdown::StopReason::quit ? "agents_shutdown quit" : "agents_shutdown app_update");
        // Held until the test has sent its second SIGTERM.
        std::string go;
        std::getline(std::cin, go);
    };
    hooks.goodbye = [] { say("goodbye"); };
    hooks.own_memory_note = [] { return std::optional<std::string>{"the app's own unit: 0 out-of-memory kill(s), peak 1 MB"}; };
    (*app)->manage<shutdown::ShutdownState>(std::move(hooks));
    shutdown::watch_terminate(**app, runtime);
    int never_written[2] = {-1, -1};
    if (argc > 1 && std::string_view{argv[1]} == "blocked" && ::pipe(never_written) == 0) {
        runtime.post_blocking([read_end = never_written[0]] {
            char byte = 0;
            static_cast<void>(::read(read_end, &byte, 1));
        });
    }
    say("ready");
    const int code = (*app)->run();
    say("exit " + std::to_string(code));
    // As the program ends: its state outlives the process.
    framework::outlive_process(std::move(*app));
    const bool stopped = shutdown::stop_runtime(runtime, 500ms);
    say(stopped ? "runtime stopped" : "runtime left blocked");
    if (!stopped) std::_Exit(code);
    return code;
}
