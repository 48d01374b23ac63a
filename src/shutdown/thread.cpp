#include "shutdown/thread.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "log/log.h"
#include "rt/thread_name.h"

namespace corvane::shutdown {

namespace {

[[noreturn]] void spawn_failed(const std::system_error& error) {
    log::error("corvane::shutdown", "shutdown: failed to spawn thread: {}", error.what());
    if (log::Backend* backend = log::backend()) backend->flush();
    std::abort();
}

}  // namespace

std::jthread spawn_thread(std::string_view name, std::function<void()> body) {
    try {
        return std::jthread{[name = std::string{name}, body = std::move(body)] {
            rt::name_this_thread(name);
            body();
        }};
    } catch (const std::system_error& error) {
        spawn_failed(error);
    }
}

void detach_thread(std::string_view name, std::function<void()> body) { spawn_thread(name, std::move(body)).detach(); }

}  // namespace corvane::shutdown
