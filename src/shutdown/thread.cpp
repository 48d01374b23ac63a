#include "shutdown/thread.h"

#include <cstdlib>
#include <system_error>

#include "log/log.h"

namespace corvane::shutdown {

namespace {

[[noreturn]] void spawn_failed(const std::system_error& error) {
    log::error("corvane::shutdown", "shutdown: failed to spawn thread: {}", error.what());
    if (log::Backend* backend = log::backend()) backend->flush();
    std::abort();
}

}  // namespace

std::jthread spawn_thread(std::function<void()> body) {
    try {
        return std::jthread{std::move(body)};
    } catch (const std::system_error& error) {
        spawn_failed(error);
    }
}

void detach_thread(std::function<void()> body) { spawn_thread(std::move(body)).detach(); }

}  // namespace corvane::shutdown
