#pragma once

// The process table of the signed-in user as /proc tells it, and the fixed
// rules that say which programs are servers worth stopping and which must
// never be touched. The reads of /proc themselves are in platform/platform.h.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/recovery/marked/stopped/stopped.h"

namespace corvane::agents::marked {

// One process of the snapshot. (pid, start_ticks) names one process
// instance: a reused pid has other start ticks.
struct Seen {
    std::string exe{};                // the exe link, invalid UTF-8 replaced; empty when unreadable
    std::vector<std::string> args{};  // cmdline, empty pieces dropped
    std::optional<std::string> work{};
    std::optional<std::filesystem::path> cwd{};
    std::optional<std::string> data_dir{};
    std::optional<std::vector<std::uint16_t>> ports{};  // database processes only
    std::uint64_t start_ticks = 0;
    std::uint64_t age = 0;  // seconds
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// The last component of exe, else of the first argument, else "".
[[nodiscard]] std::string process_name(const Seen& process);


// The readers' parsers, apart for tests and fuzzing.
[[nodiscard]] std::optional<std::pair<pid_t, std::uint64_t>> parse_stat(std::string_view text);
[[nodiscard]] std::uint64_t parse_uptime(std::string_view text);
// Adds the listening sockets of one /proc/net/tcp table: inode to port.
void parse_tcp_table(std::string_view text, std::map<std::uint64_t, std::uint16_t>& ports);
// The inode of a descriptor link "socket:[N]".
[[nodiscard]] std::optional<std::uint64_t> socket_inode(std::string_view link);
[[nodiscard]] std::vector<std::string> split_nul(std::string_view bytes);
// A /proc entry's name as a pid; none for any other entry.
[[nodiscard]] std::optional<pid_t> parse_pid(std::string_view name);

// The data folder a database process names with -D, --dir, --pgdata or
// PGDATA.
[[nodiscard]] std::optional<std::string> data_folder(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& environ);
// The server program the process runs (any kind but `process`); none for
// any other program.
[[nodiscard]] std::optional<ProcessKind> server_kind(const Seen& process);
// Editors, terminals, desktop programs and databases that serve the whole
// computer.
[[nodiscard]] bool never(const Seen& process);
// The ports a database process is judged by: its own, or its postmaster's.
[[nodiscard]] std::optional<std::vector<std::uint16_t>> db_ports(const Seen& process,
                                                                const std::vector<Seen>& snapshot);
// "/tmp", "/private/tmp" and the system's temporary folder, canonical,
// sorted, without repeats.
[[nodiscard]] std::vector<std::filesystem::path> temp_folders();

[[nodiscard]] bool is_database_kind(ProcessKind kind);
// 6379 and 5432, the default ports of Redis and PostgreSQL.
[[nodiscard]] bool is_protected_port(std::uint16_t port);
// Whether `path` lies inside `folder` (or is it), by whole components.
[[nodiscard]] bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// The canonical path, or the path as given when it cannot be resolved.
[[nodiscard]] std::filesystem::path canonical_or_given(const std::filesystem::path& path);

}  // namespace corvane::agents::marked
