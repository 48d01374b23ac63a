// The process table read from /proc.

#include "agents/recovery/marked/platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "agents/recovery/marked/tag.h"
#include "text/utf8.h"

namespace corvane::agents::marked {

namespace {

namespace fs = std::filesystem;

// Plain reads: a process that exits mid-read fails the read with ESRCH,
// which a file stream's buffer would throw past its stream.
std::optional<std::string> read_small(const fs::path& path) {
    // The descriptor is close-on-exec, so a program started from another thread while the file is
    // open does not inherit it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto got = ::read(fd, chunk.data(), chunk.size());
        // Files in /proc report no useful size up front, so the text grows in chunks until a read
        // returns zero bytes.
        if (got == 0) break;
        if (got < 0) {
            // A signal can interrupt the read before any data arrives; that is retried and does
            // not count as the process having gone.
            if (errno == EINTR) continue;
            ::close(fd);
            // Text read before the failure is dropped, so callers get a whole file or nothing and
            // never parse a cut-off one.
            return std::nullopt;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_link(const fs::path& path) {
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

}  // namespace

namespace platform {

std::optional<std::pair<pid_t, std::uint64_t>> stat(pid_t pid) {
    const auto text = read_small(fs::path{"/proc"} / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    return parse_stat(*text);
}

std::vector<std::string> nul_list(const fs::path& path) {
    const auto bytes = read_small(path);
    if (!bytes) return {};
    return split_nul(*bytes);
}

std::map<pid_t, std::vector<std::uint16_t>> listening(const std::vector<pid_t>& pids) {
    // Joins two views of the same sockets: the kernel's tables map a socket inode to its port, and
    // a process's descriptor links name the inodes it holds. The tables are read once for all
    // pids.
    std::map<std::uint64_t, std::uint16_t> by_inode;
    for (const auto* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        if (const auto text = read_small(table)) parse_tcp_table(*text, by_inode);
    std::map<pid_t, std::vector<std::uint16_t>> out;
    for (const auto pid : pids) {
        std::error_code error;
        fs::directory_iterator fds{fs::path{"/proc"} / std::to_string(pid) / "fd", error};
        if (error) continue;
        // A server listening on 5432 over both IPv4 and IPv6 holds two sockets with different
        // inodes; the set reduces them to one port and keeps the ports sorted.
        std::set<std::uint16_t> found;
        for (const auto& fd : fds) {
            const auto link = read_link(fd.path());
            if (!link) continue;
            const auto inode = socket_inode(*link);
            if (!inode) continue;
            if (const auto port = by_inode.find(*inode); port != by_inode.end()) found.insert(port->second);
        }
        // A pid whose folder opened gets an entry even when it listens nowhere, so a missing key
        // means the folder could not be opened.
        out.emplace(pid, std::vector<std::uint16_t>{found.begin(), found.end()});
    }
    return out;
}

std::vector<Seen> processes() {
    const uid_t uid = ::getuid();
    const long rate = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks_per_second = rate < 1 ? 1 : static_cast<std::uint64_t>(rate);
    const std::uint64_t uptime = parse_uptime(read_small("/proc/uptime").value_or(""));

    std::vector<Seen> snapshot;
    std::error_code error;
    fs::directory_iterator entries{"/proc", error};
    if (error) return snapshot;
    // Stepping with an error code ends the walk on a failure instead of throwing, and the
    // processes gathered so far are still returned.
    for (auto entry = entries; entry != fs::directory_iterator{}; entry.increment(error)) {
        if (error) break;
        const auto pid = parse_pid(entry->path().filename().string());
        if (!pid) continue;
        const auto folder = entry->path();
        // The global qualifier matters here: plain `stat` in this namespace is the reader of
        // /proc/<pid>/stat, used a few lines below.
        struct ::stat info {};
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid) continue;
        const auto facts = stat(*pid);
        if (!facts) continue;
        Seen seen;
        seen.pid = *pid;
        seen.ppid = facts->first;
        seen.start_ticks = facts->second;
        seen.uid = uid;
        seen.exe = text::lossy_utf8(read_link(folder / "exe").value_or(""));
        seen.args = nul_list(folder / "cmdline");
        const auto environ = nul_list(folder / "environ");
        if (auto cwd = read_link(folder / "cwd")) seen.cwd = fs::path{*cwd};
        const auto started = seen.start_ticks / ticks_per_second;
        // Whole seconds since the start: at 100 ticks per second, start tick 250000 is second
        // 2500, so an uptime of 2600 gives an age of 100. The comparison keeps the unsigned
        // subtraction from wrapping, for instance when the uptime was unreadable and counts as 0.
        seen.age = uptime > started ? uptime - started : 0;
        seen.work = tag_in(environ);
        seen.data_dir = data_folder(seen.args, environ);
        snapshot.push_back(std::move(seen));
    }
    // Runs last because recognising the databases needs the names and arguments filled in above.
    fill_ports(snapshot);
    return snapshot;
}

}  // namespace platform

void fill_ports(std::vector<Seen>& snapshot) {
    std::vector<pid_t> databases;
    for (const auto& process : snapshot)
        if (const auto kind = server_kind(process); kind && is_database_kind(*kind)) databases.push_back(process.pid);
    // Without a database the socket tables and descriptor folders are not read at all.
    if (databases.empty()) return;
    const auto ports = platform::listening(databases);
    for (auto& process : snapshot) {
        // Other processes keep their ports unset, which `db_ports` passes on as none and not as an
        // empty list.
        if (std::ranges::find(databases, process.pid) == databases.end()) continue;
        const auto found = ports.find(process.pid);
        process.ports = found == ports.end() ? std::vector<std::uint16_t>{} : found->second;
    }
}

}  // namespace corvane::agents::marked
