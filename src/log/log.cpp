#include "log/log.h"

#include <cstdlib>
#include <mutex>

namespace corvane::log {

namespace detail {
// Off until a backend is registered: records go nowhere.
std::atomic<int> max_level_value{0};
}  // namespace detail

namespace {

// The facade is process-wide by design. The registered backend is never
// released: threads may still log while static objects are destroyed at exit.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<Backend>* backend = nullptr;  // guarded by mutex; set once, never freed
    std::atomic<Backend*> raw{nullptr};
};

constinit Registry the_registry;

Registry& registry() { return the_registry; }

}  // namespace

bool set_backend(std::shared_ptr<Backend> backend, Level level) {
    auto& reg = registry();
    std::lock_guard lock{reg.mutex};
    if (reg.backend != nullptr) return false;
    reg.backend = new std::shared_ptr<Backend>(std::move(backend));
    reg.raw.store(reg.backend->get(), std::memory_order_release);
    detail::max_level_value.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

void set_max_level(Level level) {
    detail::max_level_value.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() {
    return static_cast<Level>(detail::max_level_value.load(std::memory_order_relaxed));
}

Backend* backend() { return registry().raw.load(std::memory_order_acquire); }

std::string_view level_word(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    }
    return "INFO";
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
    Backend* sink = backend();
    if (sink == nullptr || !sink->enabled(level, target)) return;
    sink->log(Record{level, target, message});
}

void fatal(std::string_view target, std::string_view message) {
    detail::dispatch(Level::error, target, message);
    if (Backend* sink = backend()) sink->flush();
    std::abort();
}

}  // namespace corvane::log
