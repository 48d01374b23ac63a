// Stopping the tagged processes of ended works.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/platform/platform.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/thread_name.h"

namespace corvane::agents::marked {

namespace {

constexpr std::string_view stop_log = "corvane::agents::marked";

// Just the exact value "1" turns the dry run on; an unset variable, "0" or "true" leaves the
// signals real.
bool dry_run() {
    const char* value = std::getenv(std::string{dry_run_variable}.c_str());
    return value != nullptr && std::string_view{value} == "1";
}

// Still the process the target names: a reused pid has other start ticks.
bool still_there(const Target& target) {
    const auto now = platform::stat(target.pid);
    return now && now->second == target.start_ticks;
}

// The late SIGKILL for whatever outlived its first signal.
void kill_survivors(const std::vector<Target>& signalled, StopBudget budget,
                    std::optional<LaunchCleanupHold> cleanup_hold) {
    const auto deadline = std::chrono::steady_clock::now() + budget.grace;
    for (;;) {
        // One survivor is reason enough to keep waiting, and as soon as none is left the function
        // returns without using up the grace.
        const auto alive = std::ranges::find_if(signalled, still_there);
        if (alive == signalled.end()) return;
        const auto left = deadline - std::chrono::steady_clock::now();
        // The survivors are checked before the time, so even a zero grace gets one check. The
        // sleep is cut to what remains: with 50 ms left and a poll of 200 ms it lasts 50 ms.
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, budget.poll));
    }
    // The search above stops at the first survivor and says nothing of the others, so each target
    // is checked again right before its SIGKILL. This also skips a pid reused during the wait.
    for (const auto& target : signalled)
        if (still_there(target)) ::kill(target.pid, SIGKILL);
    static_cast<void>(cleanup_hold);
}

}  // namespace

// For the log line, such as "2 node, 1 postgres"; an empty map gives an empty string.
std::string kinds(const KindCounts& counts) {
    std::string out;
    for (const auto& [kind, count] : counts) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}", count, process_kind_words.to_word(kind));
    }
    return out;
}

// Decides what a process may be stopped as; nullopt leaves it running. The tag is not looked at
// here, select_tagged has matched it before.
std::optional<ProcessKind> eligible(const Seen& process, const std::optional<std::filesystem::path>& folder,
                                    const std::vector<std::filesystem::path>& temporary,
                                    const std::optional<std::vector<std::uint16_t>>& ports) {
    if (never(process)) return std::nullopt;
    const auto kind = server_kind(process);
    const auto port_test = [&]() -> std::optional<ProcessKind> {
        // Unknown ports refuse the process, but a known, empty list passes. One protected port is
        // enough to refuse: {6400, 6379} fails, {6400} passes.
        if (!ports) return std::nullopt;
        if (std::ranges::any_of(*ports, is_protected_port)) return std::nullopt;
        return kind;
    };
    // Either the working folder or the data folder is enough; when neither is known, the process
    // lies nowhere.
    const auto lies_in = [&](const std::filesystem::path& where) {
        return (process.cwd && is_inside(*process.cwd, where)) || (process.data_dir && is_inside(*process.data_dir, where));
    };
    const auto temporary_test = [&]() -> std::optional<ProcessKind> {
        if (std::ranges::any_of(temporary, lies_in)) return port_test();
        return std::nullopt;
    };
    if (folder) {
        const bool inside = lies_in(*folder);
        if (!kind) return inside ? std::optional{ProcessKind::process} : std::nullopt;
        // Servers other than databases are taken wherever they run. Location counts only for
        // databases and for programs that are no known server.
        if (!is_database_kind(*kind)) return kind;
        return inside ? port_test() : temporary_test();
    }
    // Without a folder nothing ties an unknown program to the work, so it is left alone.
    if (!kind) return std::nullopt;
    if (!is_database_kind(*kind)) return kind;
    return temporary_test();
}

Targets select_tagged(const std::vector<Seen>& snapshot, const WorkMap& works, const std::set<pid_t>& keep,
                      const std::vector<std::filesystem::path>& temporary) {
    Targets targets;
    for (const auto& process : snapshot) {
        // Pid 0 must never become a target, since kill(0, ...) signals the caller's whole process
        // group; pid 1 is the system's first process.
        if (keep.contains(process.pid) || process.pid == 0 || process.pid == 1) continue;
        // Children of this program and of live adapters survive unless they
        // are servers.
        if (keep.contains(process.ppid) && !server_kind(process)) continue;
        if (!process.work) continue;
        const auto work = works.find(*process.work);
        if (work == works.end()) continue;
        auto kind = eligible(process, work->second, temporary, db_ports(process, snapshot));
        if (!kind) continue;
        // A postgres whose parent is not postgres is the root: with 501 a child of 500, and 500 a
        // child of 1, only 500 is root. stop sends it SIGINT, PostgreSQL's fast shutdown, because
        // SIGTERM would wait for clients to disconnect.
        const bool root = *kind == ProcessKind::postgres && std::ranges::none_of(snapshot, [&](const Seen& other) {
            return other.pid == process.ppid && server_kind(other) == ProcessKind::postgres;
        });
        targets[work->first].push_back(
            Target{.kind = *kind, .start_ticks = process.start_ticks, .pid = process.pid, .root = root});
    }
    return targets;
}

// Returns how many processes took the first signal, not how many ended.
std::uint64_t stop(const std::vector<Target>& targets, Background background, const StopBudget& budget) {
    const pid_t self = ::getpid();
    std::vector<Target> signalled;
    for (const auto& target : targets) {
        // Time has passed since the snapshot, so the pid may be gone or name another process by
        // now.
        if (target.pid == self || !still_there(target)) continue;
        // A process that could not be signalled is neither counted nor handed to the follow-up.
        if (::kill(target.pid, target.root ? SIGINT : SIGTERM) == 0) signalled.push_back(target);
    }
    if (!signalled.empty() && background == Background::on) {
        // During the launch catch-up the follow-up holds session starts too.
        auto cleanup_hold = launch_cleanup()->try_hold();
        try {
            // The thread is detached so that the caller does not wait out the grace. It therefore
            // owns copies of the list and budget, and nothing in it may refer to this call's
            // locals.
            std::thread([signalled, budget, cleanup_hold = std::move(cleanup_hold)]() mutable {
                rt::name_this_thread("marked-kill");
                kill_survivors(signalled, budget, std::move(cleanup_hold));
            }).detach();
        } catch (const std::system_error&) {
            // Without the follow-up the processes got their first signal only.
        }
    }
    return signalled.size();
}

Stopped stop_works_counted(const WorkMap& works, const std::vector<pid_t>& keep, Background background,
                           const StopBudget& budget) {
    Stopped result;
    if (works.empty()) return result;
    const auto snapshot = platform::processes();
    // With this program's own pid in the set, its children that are not servers are spared as
    // well, through the parent check in select_tagged.
    std::set<pid_t> keep_set{keep.begin(), keep.end()};
    keep_set.insert(::getpid());
    const auto targets = select_tagged(snapshot, works, keep_set, temp_folders());
    const bool dry = dry_run();
    for (const auto& [work, chosen] : targets) {
        KindCounts counts;
        for (const auto& target : chosen) {
            ++counts[target.kind];
            ++result.kinds[target.kind];
        }
        const auto summary = kinds(counts);
        if (dry) {
            log::info(stop_log, "agents: work {} ended; would stop {} process(es): {}", work, chosen.size(), summary);
            result.count += chosen.size();
        } else {
            const auto signalled = stop(chosen, background, budget);
            log::info(stop_log, "agents: work {} ended; stopped {} of {} process(es): {}", work, signalled,
                      chosen.size(), summary);
            result.count += signalled;
        }
    }
    return result;
}

}  // namespace corvane::agents::marked
