// A program that ends only through the orderly quit's SIGTERM road; it
// reports each clean-up step on standard output for the test that signals it.

#include <cstdio>
#include <iostream>
#include <string>

#include "framework/app.h"
#include "rt/runtime.h"
#include "shutdown/shutdown.h"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    using namespace corvane;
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
    say("ready");
    const int code = (*app)->run();
    say("exit " + std::to_string(code));
    runtime.shutdown();
    return code;
}
