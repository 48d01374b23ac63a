/*
 * Signals a whole process group by its id and turns the system's errno into a result.
 */
#include "agents/connection/process/platform/platform.h"

#include <signal.h>

#include <cerrno>

#include "agents/connection/process/os_error.h"

namespace corvane::agents::process::platform {

std::expected<bool, std::string> Tree::is_alive() const {
    // A negative id addresses the group, and signal 0 only tests for it.
    if (::kill(-group_, 0) == 0) return true;
    const int error = errno;
    if (error == EPERM) return true;
    if (error == ESRCH) return false;
    return std::unexpected("query child process group: " + os_error(error));
}

std::expected<void, std::string> Tree::terminate() const {
    if (::killpg(group_, SIGKILL) == 0) return {};
    // Saved at once, before another call can change it.
    const int error = errno;
    if (error == ESRCH) return {};
    return std::unexpected("terminate child process group: " + os_error(error));
}

}  // namespace corvane::agents::process::platform
