#pragma once

// Checks on real process groups for the agents tests. The test process
// becomes a child subreaper, so members orphaned by a killed leader come
// back to it and are reaped here: the machine's init may never reap them,
// and a zombie still counts as a member of its group.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "support/core.h"

namespace corvane::agents::testing {

inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Whether signal 0 to the group finds no member; reaps the group's
// orphaned members that came back to this process first.
inline bool group_empty(pid_t group) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

[[nodiscard]] inline bool group_gone(pid_t group, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return support::wait_until([&] { return group_empty(group); }, limit);
}

// Whether a process with this id runs (a zombie does not count).
inline bool process_running(pid_t pid) {
    const auto stat = std::filesystem::path{"/proc"} / std::to_string(pid) / "stat";
    std::error_code error;
    if (!std::filesystem::exists(stat, error)) return false;
    const auto text = support::read_file(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace corvane::agents::testing
