// The launch catch-up: what the saved state keeps, the works of earlier
// runs that are over, and the untagged servers they may have left.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/connection/process/process.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/platform/platform.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "text/utf8.h"

namespace corvane::agents::marked {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "corvane::agents::marked";
constexpr std::uint64_t day_secs = 86'400;

// std::unique drops only equal neighbours, so the sort must come first.
void sort_unique(std::vector<fs::path>& paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// A trailing slash adds an empty last part, which is not counted: "/a/b" and "/a/b/" are both 3,
// the root being one part.
std::size_t depth_of(const fs::path& path) {
    std::size_t count = 0;
    for (const auto& part : path)
        if (!part.empty()) ++count;
    return count;
}

// The folder of `folders` that contains `cwd` (strictly, or including it)
// with the most components; a later one wins a tie.
const fs::path* deepest_container(const std::vector<fs::path>& folders, const fs::path& cwd, bool strictly) {
    // Points into `folders`, so the result is good only while that vector lives and stays
    // unchanged.
    const fs::path* best = nullptr;
    for (const auto& folder : folders) {
        const bool contains = strictly ? deleted_worktree(cwd, folder) : is_inside(cwd, folder);
        if (contains && (best == nullptr || depth_of(folder) >= depth_of(*best))) best = &folder;
    }
    return best;
}

// The overload with an error code does not throw; a lookup that is denied counts as not on disk.
bool on_disk(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The hidden layouts agents make their worktrees in, below a repository.
bool agent_worktree_layout(const fs::path& candidate, const fs::path& repository) {
    std::vector<std::string> relative;
    // Steps over as many parts as the repository has without comparing them, so the caller must
    // already know that `candidate` lies below it.
    auto inner = candidate.begin();
    for (const auto& part : repository) {
        if (part.empty()) continue;
        while (inner != candidate.end() && inner->empty()) ++inner;
        if (inner == candidate.end()) return false;
        ++inner;
    }
    for (; inner != candidate.end(); ++inner)
        if (!inner->empty()) relative.push_back(inner->string());
    // Below a repository /r, the paths /r/.corvane/x, /r/.worktrees/x and /r/.corvane/x/worktree
    // match, while /r/src/x and /r/.corvane alone do not.
    if (relative.size() == 2) return relative[0] == ".corvane" || relative[0] == ".worktrees";
    return relative.size() == 3 && relative[0] == ".corvane" && relative[2] == "worktree";
}

// The highest missing folder from `cwd` up, below `repository`.
fs::path missing_top(const fs::path& cwd, const fs::path& repository) {
    // With repository /r, cwd /r/.corvane/a/src and only /r/.corvane left on disk, the walk passes
    // src and a, stops at .corvane and returns /r/.corvane/a. If .corvane is gone as well, it
    // returns /r/.corvane, which is too short for agent_worktree_layout. A cwd that exists is
    // returned unchanged.
    fs::path candidate = cwd;
    for (fs::path at = cwd;;) {
        // Two paths that are inside each other are the same folder, so the walk ends at the
        // repository even if that is missing too.
        if ((is_inside(at, repository) && is_inside(repository, at)) || on_disk(at)) break;
        candidate = at;
        const auto parent = at.parent_path();
        if (parent == at) break;
        at = parent;
    }
    return candidate;
}

}  // namespace

// Names the folder a process is listed under, or none to leave it out. The rules run in order, and
// one that applies settles the answer even when that is none: a Redis server in a temporary folder
// never reaches the third rule. The process must have a cwd, as it is dereferenced unchecked;
// catch_up filters for that.
std::optional<fs::path> leftover_folder(const Seen& process, ProcessKind kind, const Known& known,
                                        const Worktrees& worktrees, const std::vector<fs::path>& temporary,
                                        const std::vector<Seen>& snapshot) {
    const auto& cwd = *process.cwd;
    const auto recent_inside = [&](const fs::path& folder) {
        return std::ranges::any_of(known.recent, [&](const fs::path& recent) { return is_inside(recent, folder); });
    };

    // 1. A deleted agent worktree.
    const auto* repository = deepest_container(known.repos, cwd, true);
    // A worktree git still lists is not judged as deleted, even if its folder is missing; that is
    // left to the third rule.
    const bool in_linked = std::ranges::any_of(worktrees.linked, [&](const fs::path& w) { return is_inside(cwd, w); });
    if (repository != nullptr && !in_linked && !on_disk(cwd)) {
        const auto candidate = missing_top(cwd, *repository);
        if (agent_worktree_layout(candidate, *repository)) {
            if (recent_inside(candidate)) return std::nullopt;
            // A database is named only when its ports could be determined and none is protected.
            // An empty list passes here, whereas the Redis rule below wants at least one port.
            if (is_database_kind(kind)) {
                const auto ports = db_ports(process, snapshot);
                if (!ports || std::ranges::any_of(*ports, is_protected_port)) return std::nullopt;
            }
            return candidate;
        }
    }

    // 2. A Redis server in a temporary folder.
    if (kind == ProcessKind::redis_server &&
        std::ranges::any_of(temporary, [&](const fs::path& folder) { return is_inside(cwd, folder); })) {
        if (process.ports && !process.ports->empty() && std::ranges::none_of(*process.ports, is_protected_port))
            return cwd;
        return std::nullopt;
    }

    // 3. A linked worktree, not a main checkout, that no recent session uses.
    const auto* worktree = deepest_container(worktrees.linked, cwd, false);
    if (worktree == nullptr) return std::nullopt;
    // The deeper folder owns the cwd, and a tie goes to the main checkout. For cwd /r/wt/sub/x and
    // worktree /r/wt, a main checkout at /r/wt/sub rules the process out, but one at /r does not.
    const bool in_main = std::ranges::any_of(worktrees.main, [&](const fs::path& main) {
        return is_inside(cwd, main) && depth_of(main) >= depth_of(*worktree);
    });
    if (in_main) return std::nullopt;
    // Tested both ways: a recent session inside the worktree spares the process, and so does one
    // opened on a folder above it.
    const bool recent = std::ranges::any_of(known.recent, [&](const fs::path& folder) {
        return is_inside(folder, *worktree) || is_inside(*worktree, folder);
    });
    if (recent) return std::nullopt;
    return *worktree;
}

namespace {

// Arguments are not quoted, so one that contains a space cannot be told from two in the result.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out.push_back(' ');
        out += arg;
    }
    return out;
}

// Reads the child's output until it closes and the child has ended, or the
// deadline passes; false then.
bool read_until_done(process::OwnedChild& child, int out_fd, std::string& output, Clock::time_point deadline) {
    // glibc 2.36 declares pidfd_open without C linkage: the system call.
    const process::UniqueFd exited{static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0))};
    // The pipe is drained to its end before the exit is awaited; a child blocked on a full pipe
    // would otherwise never finish.
    bool open = true;
    for (;;) {
        if (!open) {
            // The outer result is a failed wait and the inner one is empty while the child still
            // runs. An exit code other than 0 gives false too, so output of a failed command is
            // not used.
            auto status = child.try_wait();
            if (!status) return false;
            if (*status) return status->value().code == 0;
        }
        // Rounded up, so 0.4 ms left still waits 1 ms and false is returned only once the deadline
        // has really passed. git_worktrees compares the clock with the same deadline to tell a
        // timeout from other failures.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{.fd = open ? out_fd : exited.get(), .events = POLLIN, .revents = 0};
        if (!open && !exited) {
            // No process descriptor: look again shortly.
            static_cast<void>(::poll(nullptr, 0, static_cast<int>(std::min<long>(left.count(), 10))));
            continue;
        }
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 1'000)));
        if (ready < 0 && errno != EINTR) return false;
        // When the pipe is closed, readiness means the child has exited, so the next round
        // collects its status.
        if (ready <= 0 || !open) continue;
        char chunk[4096];
        const ssize_t got = ::read(out_fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and a lasting read error both end the reading; the exit status then decides
        // the result.
        if (got <= 0)
            open = false;
        else
            output.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

// Tests only that `cwd` lies strictly below `folder`. It makes no check of its own that anything
// was deleted; leftover_folder does that with on_disk.
bool deleted_worktree(const fs::path& cwd, const fs::path& folder) {
    return is_inside(cwd, folder) && depth_of(cwd) > depth_of(folder);
}

// Collects the sessions whose work the launch clean-up must spare. Unfinished rows, inputs,
// replies and operations put sids in the set, and the links between sessions then spread it over
// whole threads.
SidSet cleanup_keep(const std::vector<journal::IndexEntry>& rows, bool index_loaded_cleanly, bool classified,
                    const refresh_store::Store& store, const outbox::Outbox& replies) {
    SidSet keep;
    // With any of these sources incomplete, a missing entry could belong to unfinished work, so
    // every indexed session is kept.
    const bool complete = index_loaded_cleanly && classified && !store.freeze() && replies.loaded_cleanly;
    if (!complete) {
        log::info(log_target, "agents: process cleanup kept all known work; saved recovery evidence is incomplete");
        for (const auto& row : rows) keep.insert(row.sid);
        return keep;
    }
    for (const auto& row : rows)
        if (!session::is_final(row.state)) keep.insert(row.sid);
    const auto& data = store.data();
    for (const auto& input : data.inputs) {
        // A settled input still counts while its cancellation is unreported.
        if (!refresh_store::cancel_unreported(input) && input.is_settled()) continue;
        keep.insert(input.sid);
        keep.insert(input.custody_sid.value_or(input.sid));
        if (input.rebind) {
            keep.insert(input.rebind->source_sid);
            keep.insert(input.rebind->target_sid);
        }
        if (input.cancellation) keep.insert(input.cancellation->sid);
    }
    for (const auto& entry : replies.entries) {
        // An item that is not an object yields end(), which the next line already skips.
        const auto sid = entry.item.is_object() ? entry.item.find("sid") : entry.item.end();
        if (sid != entry.item.end() && sid->is_string()) keep.insert(sid->get<std::string>());
    }

    // Links go both ways, so keeping either end of a thread reaches the other.
    std::unordered_map<std::string, std::vector<std::string>> edges;
    const auto link = [&](const std::string& a, const std::string& b) {
        edges[a].push_back(b);
        edges[b].push_back(a);
    };
    for (const auto& row : rows) {
        // Either stored form of `continued_from` links the thread, as it does
        // for the index's own threads: a kept thread is kept whole.
        if (auto from = journal::predecessor_of(row)) link(row.sid, *from);
        if (row.continued_in) link(row.sid, *row.continued_in);
    }
    for (const auto& operation : data.operations) {
        // A closed operation still links its two sessions, but only an open one puts them in the
        // set by itself.
        link(operation.source_sid, operation.target_sid);
        if (!operation.is_closed()) {
            keep.insert(operation.source_sid);
            keep.insert(operation.target_sid);
        }
    }
    // Follows the links from the sids kept so far. If only A is kept, A links to B and B to C,
    // then B and C are added in turn. A sid is pushed only when newly inserted, so a cycle of
    // links comes to an end.
    std::vector<std::string> stack{keep.begin(), keep.end()};
    while (!stack.empty()) {
        const auto sid = std::move(stack.back());
        stack.pop_back();
        const auto found = edges.find(sid);
        if (found == edges.end()) continue;
        for (const auto& next : found->second)
            if (keep.insert(next).second) stack.push_back(next);
    }
    return keep;
}

Known known(const std::vector<journal::IndexEntry>& rows, std::vector<fs::path> recorded, const SidSet& keep,
            std::optional<std::uint64_t> now) {
    Known out;
    std::unordered_map<std::string, fs::path> resolved;
    // Resolves each distinct cwd once. The returned reference stays valid as the map grows,
    // because an unordered_map does not move its elements on a rehash.
    const auto canonical_cwd = [&](const std::string& cwd) -> const fs::path& {
        auto found = resolved.find(cwd);
        if (found == resolved.end()) found = resolved.emplace(cwd, canonical_or_given(cwd)).first;
        return found->second;
    };

    SidSet kept_roots;
    // Compared by work and not by session: if B belongs to work A and only B is kept, A is in this
    // set, so A's own row does not list the work as ended.
    for (const auto& sid : keep) kept_roots.insert(root_of(rows, sid));
    for (const auto& row : rows) {
        auto root = root_of(rows, row.sid);
        if (kept_roots.contains(root) || out.ended.contains(root)) continue;
        // The first row of a work supplies its folder; later rows of the same work are skipped
        // above.
        out.ended.emplace(std::move(root), canonical_cwd(row.cwd));
    }

    // Without a usable clock this is 0, which makes `since` 0 for each row, so all the folders
    // count as recent.
    const std::uint64_t today = now.value_or(0);
    for (const auto& row : rows) {
        // A row with no end counts as active until now. One that ended 90,000 seconds ago is past
        // the 86,400 of a day and not recent, and a time in the future gives 0 instead of wrapping
        // around.
        const auto last = std::max(row.started, row.ended.value_or(today));
        const auto since = today > last ? today - last : 0;
        if (keep.contains(row.sid) || since < day_secs) out.recent.push_back(canonical_cwd(row.cwd));
    }
    sort_unique(out.recent);

    out.repos = std::move(recorded);
    sort_unique(out.repos);
    return out;
}

// Every failure gives an empty list, so one folder that git cannot read does not stop the
// catch-up.
std::vector<fs::path> git_worktrees(const fs::path& folder, std::chrono::milliseconds limit) {
    rt::note_blocking("git worktree list");
    // Set before the spawn, so the time to start git counts towards the limit.
    const auto deadline = Clock::now() + limit;
    process::Command command{.program = "git",
                             .args = {"-C", folder.string(), "worktree", "list", "--porcelain"},
                             .stdin_mode = process::Stdio::null,
                             .stdout_mode = process::Stdio::piped,
                             .stderr_mode = process::Stdio::null};
    auto child = process::platform::spawn(command);
    if (!child) return {};
    auto out = child->take_stdout();
    if (!out) return {};
    std::string output;
    if (!read_until_done(*child, out->get(), output, deadline)) {
        // Dropping the child kills its group: one hanging git must not hold
        // every session start.
        if (Clock::now() >= deadline)
            log::warn(log_target, "agents: git worktree list in {} did not finish within {} s; skipped it",
                      folder.string(), std::chrono::ceil<std::chrono::seconds>(limit).count());
        return {};
    }
    return parse_worktree_list(output);
}

std::vector<fs::path> parse_worktree_list(std::string_view output) {
    const auto text = text::lossy_utf8(output);
    std::vector<fs::path> worktrees;
    std::string_view rest{text};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The 9 is the length of "worktree " with its space, so "worktree /r/wt" gives /r/wt. The
        // order of the output is kept, as catch_up depends on the first entry.
        if (line.starts_with("worktree ")) worktrees.emplace_back(std::string{line.substr(9)});
    }
    return worktrees;
}

// Stops the tagged processes of ended works, then looks for untagged servers from earlier runs and
// only lists those.
CaughtUp catch_up(const Known& known, const CatchUpBudget& budget) {
    CaughtUp out;
    out.stopped = stop_works_counted(known.ended, {}, Background::on, budget.stop).count;

    Worktrees worktrees;
    for (const auto& repository : known.repos) {
        const auto listed = git_worktrees(repository, budget.git);
        // Git lists the main worktree first, so index 0 is the main checkout and the rest are
        // linked.
        for (std::size_t i = 0; i < listed.size(); ++i)
            (i == 0 ? worktrees.main : worktrees.linked).push_back(canonical_or_given(listed[i]));
    }
    sort_unique(worktrees.main);
    sort_unique(worktrees.linked);

    const auto snapshot = platform::processes();
    const uid_t uid = ::getuid();
    const auto temporary = temp_folders();
    for (const auto& process : snapshot) {
        // Leaves processes of this user, older than a day, with no work tag and with parent 1,
        // which is what an orphan gets when its parent exits. The cwd test here is what lets
        // leftover_folder dereference it.
        if (process.uid != uid || process.ppid != 1 || process.age <= day_secs || process.work || never(process) ||
            !process.cwd)
            continue;
        const auto kind = server_kind(process);
        if (!kind) continue;
        auto folder = leftover_folder(process, *kind, known, worktrees, temporary, snapshot);
        if (!folder) continue;
        out.leftovers.push_back(Leftover{.folder = std::move(*folder),
                                         .command = joined(process.args),
                                         .kind = *kind,
                                         .hours = process.age / 3600,
                                         .pid = process.pid});
    }
    if (!out.leftovers.empty())
        log::info(log_target, "agents: launch found {} untagged leftover server(s); listed, not stopped",
                  out.leftovers.size());
    if (out.stopped > 0)
        log::info(log_target, "agents: launch catch-up stopped {} process(es) of ended work", out.stopped);
    return out;
}

}  // namespace corvane::agents::marked
