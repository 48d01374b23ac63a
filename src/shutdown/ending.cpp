#include "shutdown/ending.h"

#include <future>
#include <memory>

#include "log/log.h"
#include "rt/runtime.h"
#include "shutdown/thread.h"

namespace corvane::shutdown {

bool stop_runtime(rt::Runtime& runtime, std::chrono::milliseconds limit) {
    auto joined = std::make_shared<std::promise<void>>();
    std::future<void> done = joined->get_future();
    // Detached: when a thread never ends, the join never does either, and
    // the process ends under it.
    detach_thread("runtime-stop", [&runtime, joined] {
        runtime.shutdown();
        joined->set_value();
    });
    if (done.wait_for(limit) == std::future_status::ready) return true;
    log::warn("corvane::shutdown", "shutdown: work still blocked after the clean-up; exiting without it");
    return false;
}

}  // namespace corvane::shutdown
