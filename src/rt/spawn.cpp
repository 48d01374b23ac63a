/*
 * Logs a failed task's exception under the task's name and swallows it.
 */
#include "rt/spawn.h"

#include "log/log.h"

namespace corvane::rt::detail {

void log_escaped(const std::string& name, std::exception_ptr error) {
    try {
        // `error` must not be null: rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("corvane::rt", "rt: task {} ended with an error: {}", name, e.what());
    } catch (...) {
        log::error("corvane::rt", "rt: task {} ended with an unknown error", name);
    }
}

}  // namespace corvane::rt::detail
