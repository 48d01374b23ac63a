#pragma once

// The program's logging facade. Every log call carries a level, the calling
// module as target ("corvane::durable") and the formatted message; one
// process-wide backend receives them. The level check runs before the
// message is formed, so a filtered record costs no formatting.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Registers the one backend. Answers false (and changes nothing) when a
// backend is already registered.
bool set_backend(std::shared_ptr<Backend> backend, Level max_level);
void set_max_level(Level level);
[[nodiscard]] Level max_level();
[[nodiscard]] Backend* backend();

// The word a level is written with: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_word(Level level);

namespace detail {
extern std::atomic<int> max_level_value;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

[[nodiscard]] inline bool would_log(Level level) {
    return static_cast<int>(level) <= detail::max_level_value.load(std::memory_order_relaxed);
}

// A fault of the program itself, such as a hook start-up never set: logs
// `message` as an error, flushes the backend so the line is kept, and
// aborts.
[[noreturn]] void fatal(std::string_view target, std::string_view message);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!would_log(level)) return;
    detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace corvane::log
