#pragma once

// Process trees read from (pid, ppid) pairs.

#include <sys/types.h>

#include <utility>
#include <vector>

namespace corvane::agents::quarantine {

// Every process below `root` through the parent links, the root itself
// excluded, without repeats, ascending.
[[nodiscard]] std::vector<pid_t> descendants_of(pid_t root, const std::vector<std::pair<pid_t, pid_t>>& pairs);

}  // namespace corvane::agents::quarantine
