#include "support/runtime_stop.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include "rt/runtime.h"

namespace corvane::support {

void stop_pumping(rt::Runtime& runtime) {
    std::atomic<bool> stopped{false};
    std::thread stopper{[&] {
        runtime.shutdown();
        stopped = true;
        // Level-triggered: a wake-up before the next iteration blocks still ends it.
        g_main_context_wakeup(nullptr);
    }};
    while (!stopped) g_main_context_iteration(nullptr, TRUE);
    stopper.join();
}

}  // namespace corvane::support
