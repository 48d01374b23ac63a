/*
 * Measures the load that the sessions, the pool and the desktop put on the computer, from cgroup
 * files, /proc and statvfs. Pooled::signals lists the registered scopes and passes them to
 * pool_sample, which calls session_sample for each one and then adds pool, pressure and disk
 * figures. CPU use is a difference between two rounds, so the previous counters are kept in
 * round_tables and guarded by its mutexes. A figure that cannot be read is generally left empty
 * instead of failing the round.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agents/resources/linux/files/linux_files.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/resources/linux/platform/linux_sample.h"
#include "text/trim.h"

namespace corvane::agents::resources::linux {

namespace {

// Upper bound on the pids taken from one cgroup. In a larger session, the biggest process and the
// summed writes are found among the first 512 listed.
constexpr std::size_t listed_processes = 512;

// Counts memory the kernel cannot simply drop, leaving ordinary file cache out. Without an anon
// line there is no figure; a missing unevictable line counts as zero, so anon 1000 alone gives
// 1000.
std::optional<std::uint64_t> unreclaimable(const std::optional<std::string>& stat) {
    if (!stat) return std::nullopt;
    const auto anon = stat_value(*stat, "anon");
    if (!anon) return std::nullopt;
    return *anon + stat_value(*stat, "unevictable").value_or(0);
}

std::optional<std::uint64_t> number_file(const std::filesystem::path& path) {
    const auto text = files::read(path);
    if (!text) return std::nullopt;
    return unsigned_number(text::trim(*text));
}

// Returns the ten-second average of the given kind from a cgroup's pressure file, or nothing when
// the folder or file is missing.
std::optional<double> pressure_of(const std::optional<std::filesystem::path>& folder, std::string_view resource,
                                  std::string_view kind) {
    if (!folder) return std::nullopt;
    const auto text = files::read(*folder / fmt::format("{}.pressure", resource));
    if (!text) return std::nullopt;
    return pressure_avg10(*text, kind);
}

// What the desktop session and the program feel; the whole computer's
// figure only when neither can be read.
std::optional<double> desktop_pressure(const std::optional<std::filesystem::path>& own,
                                       const std::optional<std::filesystem::path>& session_slice,
                                       std::string_view resource, std::string_view kind) {
    const auto a = pressure_of(own, resource, kind);
    const auto b = pressure_of(session_slice, resource, kind);
    if (a && b) {
        // std::max returns its first argument when a comparison with NaN fails, so a NaN on the
        // left would hide a real reading. With 3.5 and 12.0 the result is 12.0.
        if (std::isnan(*a)) return b;
        if (std::isnan(*b)) return a;
        return std::max(*a, *b);
    }
    if (a) return a;
    if (b) return b;
    const auto whole = files::read(std::filesystem::path{"/proc/pressure"} / resource);
    if (!whole) return std::nullopt;
    return pressure_avg10(*whole, kind);
}

std::optional<std::uint64_t> free_disk(const std::filesystem::path& folder) {
    const auto& text = folder.native();
    // A path with an embedded NUL would be cut short by c_str, and statvfs would then measure a
    // different folder.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs info{};
    if (::statvfs(text.c_str(), &info) != 0) return std::nullopt;
    const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
    const auto size = static_cast<std::uint64_t>(info.f_frsize);
    // Caps the product at the largest number instead of letting it wrap to a small one, which
    // would look like a full disk. Normally 2000000 blocks of 4096 bytes give 8192000000.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

// The max line decides whether there is a record at all; the other counters fall back to zero.
std::optional<MemoryEvents> memory_events(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto max = stat_value(*text, "max");
    if (!max) return std::nullopt;
    return MemoryEvents{.max = *max,
                        .oom = stat_value(*text, "oom").value_or(0),
                        .oom_kill = stat_value(*text, "oom_kill").value_or(0),
                        .high = stat_value(*text, "high").value_or(0)};
}

}  // namespace

namespace platform {

// Milliseconds since the first call in this process, on a clock that does not jump when the system
// time is changed. Values are meaningful only relative to each other.
std::uint64_t now_ms() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// An unreadable file gives an empty list, the same as a cgroup without processes.
std::vector<std::uint32_t> procs_of(const std::filesystem::path& folder) {
    std::vector<std::uint32_t> out;
    const auto text = files::read(folder / "cgroup.procs");
    if (!text) return out;
    std::string_view rest{*text};
    while (!rest.empty() && out.size() < listed_processes) {
        const auto end = rest.find('\n');
        // On a last line without a newline, end is npos and substr takes the whole remainder; the
        // next line then empties rest, which ends the loop.
        const auto line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (const auto id = unsigned_number(line); id && *id <= std::numeric_limits<std::uint32_t>::max())
            out.push_back(static_cast<std::uint32_t>(*id));
    }
    return out;
}

// Compares resident pages, the second field of statm: "1200 300 80" counts as 300. A process that
// ended since the listing has no file and is skipped.
std::optional<std::uint32_t> largest_pid(const std::vector<std::uint32_t>& pids) {
    std::optional<std::pair<std::uint64_t, std::uint32_t>> best;  // (pages, pid)
    for (const auto pid : pids) {
        const auto statm = files::read(fmt::format("/proc/{}/statm", pid));
        if (!statm) continue;
        std::size_t at = statm->find(' ');
        if (at == std::string::npos) continue;
        const std::string_view rest = std::string_view{*statm}.substr(at + 1);
        const auto pages = unsigned_number(rest.substr(0, rest.find_first_of(" \n")));
        if (!pages) continue;
        // Pairs compare pages first and pid second, so of two equally large processes the higher
        // pid wins, whatever the listing order.
        if (!best || std::pair{*pages, pid} > *best) best = std::pair{*pages, pid};
    }
    if (!best) return std::nullopt;
    return best->second;
}

ProcessNames names_of(std::uint32_t pid) {
    const std::filesystem::path proc = fmt::format("/proc/{}", pid);
    ProcessNames out{.exe = std::nullopt, .comm = files::read(proc / "comm")};
    // The error code overload keeps an unreadable or vanished link from throwing; exe then stays
    // empty and comm may still name the process.
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(proc / "exe", error);
    if (!error) out.exe = text::lossy_utf8(exe.string(), kernel_text);
    return out;
}

// No folder means no sample, and pool_sample then forgets the session's CPU history.
std::optional<SessionSignals> session_sample(std::string_view sid, const std::string& unit,
                                             const std::filesystem::path& pool_folder, std::uint64_t round_ms,
                                             CpuSeen& cpu_seen) {
    const auto folder = pool_folder / unit;
    if (!files::is_dir(folder)) return std::nullopt;
    SessionSignals out{.sid = std::string{sid}};
    const auto pids = procs_of(folder);
    if (const auto stat = files::read(folder / "cpu.stat")) {
        if (const auto usage = stat_value(*stat, "usage_usec")) {
            // The first sighting only stores a baseline, so cpu_percent stays empty until the
            // second round.
            auto [entry, fresh] = cpu_seen.try_emplace(std::string{sid}, *usage, round_ms);
            if (!fresh) {
                const auto [before_usage, before_ms] = entry->second;
                // Guards against division by zero and against a counter that went backwards. From
                // 5000000 to 6500000 microseconds between rounds at 1000 and 3000 ms gives 1500000
                // / 2000000, or 75 percent. Several busy cores can exceed 100.
                if (before_ms < round_ms && before_usage <= *usage)
                    out.cpu_percent = static_cast<double>(*usage - before_usage) /
                                      (static_cast<double>(round_ms - before_ms) * 1000.0) * 100.0;
                // The baseline moves on even when no percentage was computed, so a counter that
                // restarted is measured correctly from the next round.
                entry->second = {*usage, round_ms};
            }
        }
    }
    if (const auto io = files::read(folder / "io.stat")) {
        out.written_bytes = io_written(*io);
    } else {
        // Without io.stat the writes are summed over the listed processes. This total covers those
        // still running and can fall when one exits; it stays empty if none could be read.
        for (const auto pid : pids) {
            const auto text = files::read(fmt::format("/proc/{}/io", pid));
            const auto written = text ? proc_written(*text) : std::nullopt;
            if (written) out.written_bytes = out.written_bytes.value_or(0) + *written;
        }
    }
    if (const auto largest = largest_pid(pids)) {
        const auto names = names_of(*largest);
        out.top_process = exe_of(names.exe, names.comm);
    }
    out.memory_bytes = unreclaimable(files::read(folder / "memory.stat"));
    out.processes = number_file(folder / "pids.current");
    return out;
}

// Pressure and disk figures are filled in even when the pool has no folder; sessions and pool
// figures then stay empty.
Signals pool_sample(const Config& config, const std::vector<std::pair<std::string, std::string>>& scopes,
                    std::uint64_t round_ms, CpuSeen& cpu_seen) {
    Signals out;
    out.now_ms = round_ms;
    const auto& places = paths();
    const auto own_text = files::read(places.own_cgroup).value_or("");
    std::optional<std::filesystem::path> own;
    std::optional<std::filesystem::path> session_slice;
    // Joined as strings, since the path operator would discard cgroup_root before a part that
    // begins with a slash.
    if (const auto path = own_cgroup(own_text)) own = places.cgroup_root.string() + *path;
    if (const auto root = manager_root(own_text, static_cast<std::uint32_t>(::getuid())))
        session_slice = places.cgroup_root.string() + *root + "/session.slice";
    std::optional<std::filesystem::path> folder;
    if (auto dir = pool::cgroup_dir(config); dir && files::is_dir(*dir)) folder = std::filesystem::path{*dir};
    if (folder) {
        for (const auto& [sid, unit] : scopes)
            if (auto record = session_sample(sid, unit, *folder, round_ms, cpu_seen)) out.sessions.push_back(std::move(*record));
    }
    // Runs after the sessions were sampled and drops the counters of those without a sample this
    // round. The table cannot grow with ended sessions, and one that comes back starts from a new
    // baseline.
    std::erase_if(cpu_seen, [&](const auto& entry) {
        return std::ranges::none_of(out.sessions, [&](const SessionSignals& s) { return s.sid == entry.first; });
    });
    if (folder) {
        out.pool_memory_bytes = unreclaimable(files::read(*folder / "memory.stat"));
        out.pool_memory_current_bytes = number_file(*folder / "memory.current");
        if (const auto text = files::read(*folder / "memory.pressure"))
            out.pool_memory_pressure_full = pressure_avg10(*text, "full");
        out.memory_events = memory_events(files::read(*folder / "memory.events"));
    }
    out.memory_pressure_some = desktop_pressure(own, session_slice, "memory", "some");
    out.memory_pressure_full = desktop_pressure(own, session_slice, "memory", "full");
    out.cpu_pressure_some = desktop_pressure(own, session_slice, "cpu", "some");
    out.free_disk_bytes = free_disk(config.data_dir);
    return out;
}

namespace {

// Counters carried from one round to the next. The fixed lock order, CPU first and outside second,
// prevents two rounds from deadlocking.
struct RoundTables {
    std::mutex cpu_mutex;
    CpuSeen cpu_seen;  // guarded by cpu_mutex
    std::mutex outside_mutex;
    std::optional<OutsideSeen> outside_seen;  // guarded by outside_mutex; taken inside cpu_mutex
};

RoundTables& round_tables() {
    static RoundTables tables;
    return tables;
}

}  // namespace

// Holds the CPU lock for the whole round, so concurrent callers take turns and the time passed on
// is read after the lock is gained. A later round thus never carries an earlier time than the
// baselines it compares with.
Signals Pooled::signals() {
    const auto* settings = config();
    if (settings == nullptr) return Signals{};
    auto& tables = round_tables();
    std::lock_guard cpu_lock{tables.cpu_mutex};
    const auto listed = scopes().all();
    auto out = pool_sample(*settings, listed, now_ms(), tables.cpu_seen);
    {
        std::lock_guard outside_lock{tables.outside_mutex};
        // Created in the first round and kept from then on, so that outside_sample is given the
        // same object each time.
        if (!tables.outside_seen) tables.outside_seen.emplace();
        out.outside = outside_sample(*settings, listed, *tables.outside_seen);
    }
    return out;
}

}  // namespace platform

}  // namespace corvane::agents::resources::linux
