/*
 * Runs one sweep over the temporary folders: it decides which folders and test browsers are
 * leftovers, then removes and stops them. `run` calls `plan`, which takes both listings from a
 * `PassListings` and the folder facts from `read_entries`, and then works through the result,
 * folders first and browsers after. An unread listing is an empty optional, never an empty list,
 * and whatever depends on it is left alone. The listings are kept for the pass; only the look
 * after the grace period reads the processes afresh.
 */
#include "agents/disk/sweep/apply/apply.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents/disk/disk.h"
#include "agents/disk/sweep/outside_run/outside_run.h"
#include "log/log.h"
#include "programs/programs.h"
#include "rt/blocking_call.h"
#include "text/utf8.h"

namespace corvane::agents::sweep {

namespace {

constexpr std::string_view log_target = "corvane::agents::sweep";
// Decimal megabytes for the log lines; the division truncates, so 1,999,999 bytes shows as 1 MB.
constexpr std::uint64_t mb = 1'000'000;

}  // namespace

PassListings::PassListings(Readers readers, Lookup lookup)
    : readers_{std::move(readers)}, lookup_{std::move(lookup)} {}

// The outer optional records that the listing was asked for, the inner one whether it could be
// read. A failed read is therefore kept too, and is not tried again in the same pass.
const std::optional<OpenFiles>& PassListings::open_files() {
    if (open_) return *open_;
    // A supplied reader bypasses the lookup of lsof, so `open_files_missing` stays false with one.
    if (readers_.open_files) {
        open_ = readers_.open_files();
    } else if (!programs::which_in(lookup_.path ? *lookup_.path : programs::own_path(), "lsof")) {
        // Nothing can be shown free without the listing, so the steps that
        // read it remove nothing; said once, since every pass would say it.
        open_files_missing_ = true;
        // Filled outside and empty inside: asked for, but unread.
        open_.emplace();
        if (programs::first_report(lookup_.reported, "lsof"))
            log::warn(log_target, "agents: housekeeping skipped the open-files check, so it removes no folder or worktree: {}",
                      programs::missing_text("The housekeeping pass's open-files check", "lsof"));
    } else {
        // Qualified because the bare name would find this member function.
        open_ = apply::open_files(apply::open_files_limit);
    }
    return *open_;
}

const std::optional<std::vector<Proc>>& PassListings::processes() {
    if (!processes_) processes_ = processes_again();
    return *processes_;
}

// Leaves the kept list untouched, so a reference from `processes` stays valid and still shows what
// the plan was made from.
std::optional<std::vector<Proc>> PassListings::processes_again() {
    return readers_.processes ? readers_.processes() : apply::processes();
}

namespace apply {

std::optional<OpenFiles> open_files(std::optional<std::chrono::nanoseconds> limit) {
    // One name per line, without host or port lookups, which could stall the listing.
    const auto output = outside_run::output_within({.program = "lsof", .args = {"-nP", "-w", "-Fn"}}, limit);
    if (!output) return std::nullopt;
    const auto text = text::lossy_utf8(output->out);
    OpenFiles set;
    for (auto& path : parse_lsof(text)) set.insert(std::move(path));
    // An empty set would make every folder look unused, so it counts as unread. The exit status is
    // not consulted here, unlike for ps below.
    if (set.empty()) return std::nullopt;
    return set;
}

std::optional<std::vector<Proc>> processes() {
    // The "=" after each column drops the header line, and "-ww" keeps long command lines whole;
    // `run` later compares them in full.
    const auto output = outside_run::output_within(
        {.program = "ps", .args = {"-A", "-ww", "-o", "pid=,ppid=,uid=,etime=,command="}}, std::nullopt);
    if (!output || !output->success()) return std::nullopt;
    const auto text = text::lossy_utf8(output->out);
    std::vector<Proc> list;
    for (const auto line : lines_of(text)) {
        if (auto proc = parse_ps(line)) list.push_back(std::move(*proc));
    }
    if (list.empty()) return std::nullopt;
    return list;
}

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
std::filesystem::path canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved;
}

// Walks the tree with its own stack instead of recursion. `lstat` keeps it from following links: a
// link to a large folder adds only the link's own size. Anything that cannot be read clears
// `complete`, and the walk goes on with the rest.
TreeFacts read_tree(const std::filesystem::path& root) {
    TreeFacts facts;
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        auto path = std::move(stack.back());
        stack.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            facts.complete = false;
            continue;
        }
        if (path.filename() == ".git") facts.has_git = true;
        // A time before 1970 is negative and would become a huge number in the cast, making the
        // tree look brand new.
        if (info.st_mtim.tv_sec > 0)
            facts.newest = std::max(facts.newest, static_cast<std::uint64_t>(info.st_mtim.tv_sec));
        if (S_ISDIR(info.st_mode)) {
            std::error_code error;
            std::filesystem::directory_iterator it{path, error};
            if (error) {
                facts.complete = false;
                continue;
            }
            for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
                if (error) break;
                stack.push_back(it->path());
            }
            // A failed increment also moves the iterator to the end, so the loop can finish
            // without reaching its own check; the error is tested again here.
            if (error) facts.complete = false;
        } else {
            facts.bytes += static_cast<std::uint64_t>(info.st_size);
            if (S_ISSOCK(info.st_mode)) facts.has_socket = true;
        }
    }
    return facts;
}

// Filters by name before the costly tree walk. A folder that cannot be opened gives an empty list,
// and an error midway keeps the entries read so far.
std::vector<Entry> read_entries(const std::filesystem::path& folder, Scan scan) {
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it{folder, error};
    if (error) return entries;
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) break;
        const auto name = it->path().filename().native();
        if (!text::valid_utf8(name)) continue;
        const bool matches = scan == Scan::tmp ? scratch_name(name) : playwright_name(name);
        if (!matches) continue;
        struct stat info {};
        // The entry may have vanished since it was listed; it is then skipped.
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const auto facts = read_tree(it->path());
        Entry entry{.path = it->path(),
                    .name = name,
                    .bytes = facts.bytes,
                    .newest = facts.newest,
                    .uid = info.st_uid,
                    .is_dir = S_ISDIR(info.st_mode),
                    .has_git = facts.has_git,
                    .has_socket = facts.has_socket,
                    .complete = facts.complete,
                    .profile = false};
        if (entry.is_dir) {
            std::error_code probe;
            // Either of these marks a browser profile folder; a failed probe counts as absent.
            entry.profile = std::filesystem::is_directory(entry.path / "Default", probe) ||
                            std::filesystem::exists(entry.path / "Local State", probe);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Folders default_folders() {
    const char* tmpdir = std::getenv("TMPDIR");
    return Folders{.tmp = "/tmp", .temp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp"};
}

// Both spellings are kept because a command line may carry either. Where "/tmp" links to
// "/private/tmp", both are listed; where it is a real folder and also the temporary one, the four
// candidates shrink to one. Only neighbours are compared.
std::vector<std::filesystem::path> roots(const Folders& folders) {
    std::vector<std::filesystem::path> list;
    for (const auto& root : std::vector<std::filesystem::path>{folders.tmp, apply::canonical(folders.tmp), folders.temp,
                                                               apply::canonical(folders.temp)}) {
        if (list.empty() || list.back() != root) list.push_back(root);
    }
    return list;
}

Plan plan(std::uint64_t now, const Folders& folders, PassListings& listings) {
    Plan result;
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    const auto tmp = apply::canonical(folders.tmp);
    const auto temp = apply::canonical(folders.temp);
    // Both are references into `listings`, which must outlive their use here.
    const auto& list = listings.processes();
    const auto& open = listings.open_files();
    // Folders need the open files, browsers only the process list, so browsers are still planned
    // when this is unread.
    if (!open) {
        if (!listings.open_files_missing())
            log::warn(log_target, "agents: sweep could not read open files; no folder is removed this pass");
    } else {
        const auto scratch = read_entries(tmp, Scan::tmp);
        for (const auto& entry : scratch) {
            if (tmp_candidates(entry) && safe(entry, uid, now, *open)) result.folders.emplace_back("scratch folder", entry);
        }
        if (!list) {
            log::warn(log_target, "agents: sweep could not list processes; Playwright folders are kept this pass");
        } else {
            for (const auto& entry : read_entries(temp, Scan::temp)) {
                // Both folders can resolve to the same place, as when TMPDIR is unset. An entry
                // the first scan read is not judged again, even if it was refused there; comparing
                // paths works because both scans start from canonical folders.
                const bool judged = std::any_of(scratch.begin(), scratch.end(),
                                                [&](const Entry& seen) { return seen.path == entry.path; });
                if (!judged && profile_candidates(entry, uid, now, *open, *list))
                    result.folders.emplace_back("Playwright folder", entry);
            }
        }
    }
    if (!list) {
        log::warn(log_target, "agents: sweep could not list processes; no browser is stopped this pass");
    } else {
        result.browsers = orphan_chromes(*list, uid, roots(folders));
    }
    return result;
}

namespace {

std::string free_text(const std::optional<disk::Reading>& reading) {
    return reading ? fmt::format("{} MB", reading->free_bytes / mb) : std::string{"unread"};
}

}  // namespace

// Everything is planned before anything is removed. A dry run follows the same plan and counts
// what it would have done as removed.
Result run(std::uint64_t now, bool dry_run, const Folders& folders, PassListings& listings,
           std::chrono::nanoseconds grace_period) {
    const auto tmp = apply::canonical(folders.tmp);
    const auto before = disk::read(tmp);
    const auto planned = plan(now, folders, listings);
    Result result;
    for (const auto& [kind, entry] : planned.folders) {
        if (dry_run) {
            log::info(log_target, "agents: sweep would remove a {} of {} MB", kind, entry.bytes / mb);
            result.leftovers.removed += 1;
            result.leftovers.bytes += entry.bytes;
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(entry.path, error);
        if (!error) {
            log::info(log_target, "agents: sweep removed a {} of {} MB", kind, entry.bytes / mb);
            result.leftovers.removed += 1;
            result.leftovers.bytes += entry.bytes;
        } else if (error == std::errc::no_such_file_or_directory) {
            // Already gone by another hand: it counts as removed, but adds no bytes since this
            // pass did not free them.
            result.leftovers.removed += 1;
        } else {
            log::warn(log_target, "agents: sweep could not remove a {}: {}", kind, error.message());
            result.leftovers.failed += 1;
        }
    }
    std::size_t signalled = 0;
    for (const auto& proc : planned.browsers) {
        const auto hours = proc.etime / 3'600;
        if (dry_run) {
            log::info(log_target, "agents: sweep would stop orphaned test browser pid {} ({} h old)", proc.pid, hours);
            result.processes.removed += 1;
            continue;
        }
        // Also fails when the browser has exited since it was listed. Such failures appear in the
        // returned tally, not in the log.
        if (::kill(proc.pid, SIGTERM) != 0) {
            result.processes.failed += 1;
            continue;
        }
        ++signalled;
        log::info(log_target, "agents: sweep stopped orphaned test browser pid {} ({} h old)", proc.pid, hours);
        result.processes.removed += 1;
    }
    // With nothing signalled there is nothing to wait for, so the pass skips the grace period.
    if (!dry_run && signalled > 0) {
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(grace_period);
        // Without a second list nothing is killed, since no browser can be shown to be still
        // running.
        if (const auto again = listings.processes_again()) {
            for (const auto& proc : planned.browsers) {
                // The pid alone is not enough, as it may have been reused during the wait. If pid
                // 4120 now runs another command, it is left alone.
                const bool still = std::any_of(again->begin(), again->end(), [&](const Proc& now_listed) {
                    return now_listed.pid == proc.pid && now_listed.command == proc.command;
                });
                if (!still) continue;
                // Already counted as removed when SIGTERM was sent, so the tally does not change.
                log::info(log_target, "agents: sweep killed test browser pid {} after the grace", proc.pid);
                ::kill(proc.pid, SIGKILL);
            }
        }
    }
    const auto after = disk::read(tmp);
    log::info(log_target,
              "agents: sweep ({}): {} folders ({} MB), {} failed; {} test browsers stopped; temp volume free {} before, "
              "{} after",
              dry_run ? "dry run, nothing deleted or stopped" : "done", result.leftovers.removed,
              result.leftovers.bytes / mb, result.leftovers.failed, result.processes.removed, free_text(before),
              free_text(after));
    return result;
}

}  // namespace apply

}  // namespace corvane::agents::sweep
