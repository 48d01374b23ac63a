/*
 * Stops agent turns when the disk is nearly full, kills what runs under their shells and, when
 * asked, empties shared build output. act moves the work to the blocking pool under the ACTING
 * flag. There act_now takes one process snapshot for all sessions; for each one that stops its
 * turn, work_of picks the pids and kill_as_seen signals those that still match. The wipe and the
 * clean-up pass follow after the last session, and a pass that ran is recorded in DiskState, from
 * which the watch decides whether its next call still asks for a wipe.
 */
#include "agents/disk/care/disk_floor/floor.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "agents/engines/support_text/support_text.h"
#include "agents/disk/housekeeping/housekeeping.h"
#include "agents/disk/housekeeping/shared_folders.h"
#include "agents/runtime/state/sessions.h"
#include "agents/provisioning/quarantine/quarantine.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "text/utf8.h"

namespace corvane::agents::disk_floor {

namespace {

constexpr std::string_view log_target = "corvane::agents::disk";
constexpr std::uint64_t mb = 1'000'000;
constexpr std::string_view shells[] = {"sh", "bash", "dash", "zsh", "ksh", "csh", "fish", "tcsh"};

// Takes the word only if from_chars uses all of it: "12" gives 12, while "12a", an empty word or a
// value too large for T gives none. snapshot relies on this to pass over /proc entries such as
// "self".
template <typename T>
std::optional<T> number(std::string_view word) {
    T value{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words_after_name(std::string_view stat) {
    std::vector<std::string_view> words;
    // The command name stands in parentheses and may itself hold spaces or ")", so the split
    // starts after the last ")". From "7 (a) b) S 1" come the words "S" and "1".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return words;
    auto rest = stat.substr(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        const auto begin = i;
        while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i > begin) words.push_back(rest.substr(begin, i - begin));
    }
    return words;
}

}  // namespace

std::string reason(std::uint64_t free, std::uint64_t total) {
    return fmt::format(
        "Work stopped: the disk has {} GB free ({}%). The app stops agent work at 2% free and holds new work until 5% "
        "is free.",
        disk::gb_one_decimal(free), disk::percent_free(free, total));
}

std::optional<pid_t> ppid_of_stat(std::string_view stat) {
    const auto words = words_after_name(stat);
    if (words.size() < 2) return std::nullopt;
    return number<pid_t>(words[1]);
}

std::optional<StatFacts> facts_of_stat(std::string_view stat) {
    const auto words = words_after_name(stat);
    // The pid and the name are cut off, so word n is field n + 3 of the line: words[1] is field 4,
    // the parent, and words[19] is field 22, the start time. Fewer than 20 words cannot reach it.
    if (words.size() < 20) return std::nullopt;
    const auto ppid = number<pid_t>(words[1]);
    const auto start = number<std::uint64_t>(words[19]);
    if (!ppid || !start) return std::nullopt;
    return StatFacts{.ppid = *ppid, .start = *start};
}

std::vector<Proc> snapshot(const std::filesystem::path& proc) {
    std::vector<Proc> list;
    std::error_code error;
    std::filesystem::directory_iterator it{proc, error};
    // A directory that cannot be opened gives an empty list, and an error midway ends the walk
    // with the processes found so far.
    if (error) return list;
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) break;
        const auto pid = number<pid_t>(it->path().filename().string());
        if (!pid) continue;
        const auto stat = engines::read_text(it->path() / "stat");
        // A process can exit between the listing and this read; it is then left out.
        if (!stat) continue;
        const auto ppid = ppid_of_stat(*stat);
        if (!ppid) continue;
        const auto facts = facts_of_stat(*stat);
        std::error_code link_error;
        auto exe = std::filesystem::read_symlink(it->path() / "exe", link_error);
        // An unreadable exe link does not drop the process: work_of cannot take it for a shell,
        // but still needs its parent link to reach what lies below it.
        list.push_back(Proc{.exe = link_error ? std::nullopt : std::optional{std::move(exe)},
                            .pid = *pid,
                            .ppid = *ppid,
                            .start = facts ? facts->start : 0});
    }
    return list;
}

std::vector<pid_t> work_of(pid_t root, const std::vector<Proc>& snapshot) {
    std::vector<std::pair<pid_t, pid_t>> pairs;
    std::map<pid_t, const Proc*> by_pid;
    for (const auto& proc : snapshot) {
        pairs.emplace_back(proc.pid, proc.ppid);
        by_pid.emplace(proc.pid, &proc);
    }
    std::vector<pid_t> result;
    const auto add = [&result](pid_t pid) {
        // A shell started by another shell is reached twice, once by itself and once below the
        // outer one. With root 10, bash 20, its child 30 and sh 40 under that, the result holds
        // 20, 30 and 40 once each.
        if (std::find(result.begin(), result.end(), pid) == result.end()) result.push_back(pid);
    };
    for (const auto pid : quarantine::descendants_of(root, pairs)) {
        const auto found = by_pid.find(pid);
        // Shells are known by the file the exe link names, not by the command line, so a script
        // run by bash counts as bash. Processes under the root with no shell above them are left
        // alone.
        if (found == by_pid.end() || !found->second->exe) continue;
        const auto name = found->second->exe->filename().string();
        if (!text::valid_utf8(name) || std::find(std::begin(shells), std::end(shells), name) == std::end(shells))
            continue;
        add(pid);
        for (const auto below : quarantine::descendants_of(pid, pairs)) add(below);
    }
    return result;
}

namespace {

// An open pidfd of a process still as the snapshot saw it: with the pidfd
// open its pid cannot name another process, and the stat read after the
// open tells whether it still is the one seen.
int open_as_seen(const Proc& proc) {
    if (proc.pid < 2) return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, proc.pid, 0));
    if (fd < 0) return -1;
    const auto stat = engines::read_text(fmt::format("/proc/{}/stat", proc.pid));
    const auto facts = stat ? facts_of_stat(*stat) : std::nullopt;
    // Both values must match, so a process that got a new parent since the snapshot is passed over
    // as well. On a match the open descriptor goes to the caller, who must close it.
    if (facts && facts->ppid == proc.ppid && facts->start == proc.start) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

std::size_t kill_as_seen(const std::vector<Proc>& procs) {
    // Every process is checked before any is signalled: a killed shell's
    // children get a new parent, and would no longer match.
    std::vector<int> fds;
    for (const auto& proc : procs) {
        if (const int fd = open_as_seen(proc); fd >= 0) fds.push_back(fd);
    }
    std::size_t sent = 0;
    for (const int fd : fds) {
        // The signal goes to the process behind the descriptor, so one that has exited and been
        // reaped makes the call fail and is not counted, even if its pid is in use again.
        if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) ++sent;
        ::close(fd);
    }
    return sent;
}

void act(framework::App& app, std::uint64_t free, std::uint64_t total, disk::Thresholds thresholds, bool wipe) {
    // Whoever finds the flag already set returns without queuing anything. The request is dropped,
    // and the next check below the floor makes a new one.
    if (ACTING.exchange(true)) return;
    app.state<rt::Runtime>().post_blocking([&app, free, total, thresholds, wipe] {
        // The destructor lowers the flag on a normal return and when an exception leaves act_now;
        // with the flag left up, no later action could start.
        struct Clear {
            ~Clear() { ACTING.store(false); }
        } clear;
        act_now(app, free, total, thresholds, wipe);
    });
}

void act_now(framework::App& app, std::uint64_t free, std::uint64_t total, disk::Thresholds thresholds, bool wipe) {
    const auto& shared_folders = app.state<housekeeping::SharedFolders>();
    // The shared pointers keep each session alive even if it leaves the map meanwhile, and the
    // stopping and killing run outside this callback.
    const auto sessions = app.state<SessionsState>().sessions.with([](const auto& map) {
        std::vector<std::shared_ptr<session::Session>> list;
        for (const auto& [sid, session] : map) list.push_back(session);
        return list;
    });
    const auto why = reason(free, total);
    const auto free_gb = disk::gb_one_decimal(free);
    const auto floor_gb = disk::gb_one_decimal(thresholds.floor);
    // The snapshot comes before the first stop: once a turn is stopped its shell may exit, and the
    // orphans would lose the parent link by which work_of finds them.
    const auto procs = snapshot();
    std::map<pid_t, const Proc*> by_pid;
    for (const auto& proc : procs) by_pid.emplace(proc.pid, &proc);

    std::uint64_t stopped = 0;
    for (const auto& session : sessions) {
        // A session that answers false is not counted, and its processes are not touched.
        if (!session->stop_for_disk(why, free)) continue;
        ++stopped;
        std::size_t signalled = 0;
        std::size_t listed = 0;
        // Without a positive root pid there is no tree to search, and the log line reports 0 of 0.
        if (const auto root = session->root_pid(); root > 0) {
            const auto pids = work_of(root, procs);
            listed = pids.size();
            std::vector<Proc> targets;
            for (const auto pid : pids) {
                if (const auto found = by_pid.find(pid); found != by_pid.end()) targets.push_back(*found->second);
            }
            signalled = kill_as_seen(targets);
        }
        log::warn(log_target,
                  "agents: disk floor ({} GB free, floor {} GB): stopped session {}'s turn; {} of {} processes under its "
                  "shells signalled",
                  free_gb, floor_gb, session->sid, signalled, listed);
    }

    const auto stopped_line = [&](std::string_view folder) {
        log::warn(log_target, "agents: disk floor ({} GB free, floor {} GB): {} turn(s) stopped; shared Rust build folder {}",
                  free_gb, floor_gb, stopped, folder);
    };
    // Stopping turns is repeated on each call, but the wipe and the pass are left out once a pass
    // has run in this hold.
    if (!wipe) {
        if (stopped > 0) {
            stopped_line("not emptied this reading");
        } else {
            log::info(log_target, "agents: disk floor ({} GB free, floor {} GB): no running turn to stop", free_gb, floor_gb);
        }
        return;
    }
    const auto tally = housekeeping::floor_wipe(shared_folders, free);
    bool emptied = false;
    if (tally.kept > 0) {
        log::info(log_target,
                  "agents: disk floor: something still holds the shared Rust build folder; the wipe is retried on the "
                  "next reading, nothing emptied yet");
    } else if (housekeeping::run(app, true)) {
        // Recorded only after run answers true. On the other paths the hold stays uncleaned, and
        // the next check below the floor asks for the wipe again.
        app.state<disk::DiskState>().note_cleaned();
        emptied = true;
    } else {
        log::info(log_target, "agents: disk floor: the cleanup pass is already running; retried on the next reading");
    }
    if (!emptied && stopped == 0) {
        log::info(log_target, "agents: disk floor ({} GB free, floor {} GB): no running turn to stop, nothing emptied yet",
                  free_gb, floor_gb);
        return;
    }
    if (!shared_folders.release_app()) {
        stopped_line("not emptied (not the release app)");
    } else if (emptied) {
        // Whole megabytes, rounded down: 2,750,900,000 bytes print as 2750.
        stopped_line(fmt::format("emptied, {} MB freed", tally.bytes / mb));
    } else {
        stopped_line("not emptied this reading");
    }
}

}  // namespace corvane::agents::disk_floor
