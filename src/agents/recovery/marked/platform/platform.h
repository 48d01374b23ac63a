#pragma once

// The reads of /proc behind the process table. Every reader turns a failure
// into an absent or empty value: a process that exits while it is read is
// simply missing.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/recovery/marked/proc.h"

namespace corvane::agents::marked {

namespace platform {
// The user's processes in /proc listing order, ports of databases filled.
[[nodiscard]] std::vector<Seen> processes();
// (ppid, start ticks) of a running process.
[[nodiscard]] std::optional<std::pair<pid_t, std::uint64_t>> stat(pid_t pid);
// A NUL-separated file, empty pieces dropped, invalid UTF-8 replaced.
[[nodiscard]] std::vector<std::string> nul_list(const std::filesystem::path& path);
// Each pid whose descriptor folder could be read: its listening TCP ports,
// sorted, without repeats.
[[nodiscard]] std::map<pid_t, std::vector<std::uint16_t>> listening(const std::vector<pid_t>& pids);
}  // namespace platform

// The listening ports of the snapshot's database processes.
void fill_ports(std::vector<Seen>& snapshot);

}  // namespace corvane::agents::marked
