/*
 * Finds transient services, scopes and containers that run outside the pool and reports a name,
 * memory use and, where known, an owner for each. outside_sample() drives it: it locates the pool
 * from the process's own cgroup, traces children of the pool's processes that sit in other
 * cgroups, then walks the cgroup tree for folders that outside_kind() recognises. Both lists go
 * through `seen`, and outside_row() turns what is still populated into results. Cgroup paths here
 * start with a slash and are relative to the cgroup root.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "agents/resources/linux/files/linux_files.h"
#include "agents/resources/linux/platform/linux_sample.h"
#include "agents/resources/recovery_rules/recovery_rules.h"
#include "log/log.h"
#include "text/trim.h"

namespace corvane::agents::resources::linux {

namespace {

constexpr std::string_view target = "corvane::agents::resources::linux";
constexpr std::size_t max_depth = 5;
constexpr std::size_t listed_threads = 32;

// The strict size test demands at least one character in the middle and stops prefix and suffix
// from overlapping: "run-1.service" passes, "run-.service" does not.
bool between(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

std::string_view last_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}


// Joined as strings on purpose: `path` starts with a slash, and the filesystem "/" operator would
// let it replace the root. A group that has vanished cannot be read and counts as empty. The
// kernel's flag also covers processes in descendant groups.
bool populated(const std::string& path) {
    const auto events = files::read(platform::paths().cgroup_root.string() + path + "/cgroup.events");
    if (!events) return false;
    const auto value = stat_value(*events, "populated");
    return value && *value != 0;
}

// Prefers anon plus unevictable, which leaves out ordinary file cache; a missing unevictable
// counts as 0. Only when memory.stat is unreadable or has no anon does it fall back to
// memory.current, which includes that cache.
std::optional<std::uint64_t> group_memory(const std::filesystem::path& folder) {
    if (const auto stat = files::read(folder / "memory.stat"))
        if (const auto anon = stat_value(*stat, "anon")) return *anon + stat_value(*stat, "unevictable").value_or(0);
    if (const auto current = files::read(folder / "memory.current")) return unsigned_number(text::trim(*current));
    return std::nullopt;
}

std::optional<std::string> group_name(const std::vector<std::uint32_t>& pids) {
    const auto largest = platform::largest_pid(pids);
    if (!largest) return std::nullopt;
    const auto names = platform::names_of(*largest);
    return outside_name(names.exe, names.comm);
}

// Whether the previous sample ran out of budget, kept so that the warning appears once when the
// shortage begins and not on each sample.
std::atomic<bool>& outside_short() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

// Classifies by the last name and the topmost folder above it. "system.slice/docker-ab.scope" is a
// container, while "system.slice/run-1.scope" is nothing, since scopes count only outside the
// named top folders. "docker/ab" is a container but "docker/ab/x" is not, because its parent is no
// longer exactly "docker". A name without a slash has an empty top and reaches the general rules.
std::optional<OutsideKind> outside_kind(std::string_view relative) {
    const auto slash = relative.rfind('/');
    const auto last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    const auto parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    const auto top = parent.substr(0, parent.find('/'));
    const bool service = between(last, "run-", ".service");
    const bool scope = between(last, "run-", ".scope");
    const bool docker = between(last, "docker-", ".scope");
    const bool libpod = between(last, "libpod-", ".scope");
    if (top == "system.slice") {
        if (service) return OutsideKind::service;
        if (docker) return OutsideKind::container;
        return std::nullopt;
    }
    if (top == "machine.slice") return libpod ? std::optional{OutsideKind::container} : std::nullopt;
    if (top == "docker") return parent == "docker" && !last.empty() ? std::optional{OutsideKind::container} : std::nullopt;
    if (service) return OutsideKind::service;
    if (scope) return OutsideKind::scope;
    if (docker || libpod) return OutsideKind::container;
    return std::nullopt;
}

std::optional<std::string> outside_name(const std::optional<std::string>& exe, const std::optional<std::string>& comm) {
    auto path = exe_of(exe, comm);
    if (!path) return std::nullopt;
    std::string_view text{*path};
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto last = last_name(text);
    // A path of only "/" leaves an empty last name and is rejected here.
    if (last.empty() || last == ".." || !text::valid_utf8(last, kernel_text)) return std::nullopt;
    auto name = recovery_rules::exe_name(last);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<OutsideSignals> outside_row(std::string_view path, const std::optional<std::string>& events,
                                          const std::optional<std::string>& name, std::optional<std::uint64_t> memory,
                                          const std::optional<std::string>& owner) {
    if (!events) return std::nullopt;
    // Checked again although the sample has already filtered: the group may have emptied since,
    // and a traced one may not have been through that filter.
    const auto value = stat_value(*events, "populated");
    if (!value || *value == 0) return std::nullopt;
    std::string label;
    if (name) {
        label = *name;
    } else {
        const auto last = last_name(path);
        const auto slash = path.rfind('/');
        const auto parent = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        if (last.size() >= 7 && (last.starts_with("docker-") || last.starts_with("libpod-")))
            label = "container";
        else if (parent.ends_with("/docker"))
            label = "container";
        else if (last.size() >= 8 && last.ends_with(".service"))
            label = "service";
        else
            label = "scope";
    }
    return OutsideSignals{.memory_bytes = memory, .name = std::move(label), .owner = owner};
}

std::vector<std::pair<std::string, std::string>> outside_children(std::string_view sid,
                                                                  const std::vector<std::uint32_t>& pids,
                                                                  std::string_view pool_path,
                                                                  std::string_view own_path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto pid : pids) {
        const auto text = files::read(fmt::format("/proc/{}/cgroup", pid));
        if (!text) continue;
        const auto path = own_cgroup(*text);
        if (!path || path->size() < 2 || *path == own_path) continue;
        // The slash after the prefix is required so that a sibling survives: with pool
        // "/a/p.slice", "/a/p.slice/x.scope" is dropped but "/a/p.slice2" is kept.
        if (*path == pool_path || (path->starts_with(pool_path) && path->size() > pool_path.size() &&
                                   (*path)[pool_path.size()] == '/'))
            continue;
        if (std::ranges::any_of(out, [&](const auto& pair) { return pair.first == *path; })) continue;
        out.emplace_back(*path, std::string{sid});
    }
    return out;
}

namespace platform {

// The kernel lists children per thread, so each thread's file is read, up to `listed_threads`;
// children of later threads are not reported. Only direct children are returned, and a process
// that has exited gives an empty list.
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    std::error_code error;
    std::filesystem::directory_iterator tasks{fmt::format("/proc/{}/task", pid), error};
    if (error) return out;
    std::size_t taken = 0;
    for (std::filesystem::directory_iterator end; tasks != end && taken < listed_threads; tasks.increment(error)) {
        if (error) break;
        ++taken;
        const auto text = files::read(tasks->path() / "children");
        if (!text) continue;
        std::string_view rest{*text};
        while (!rest.empty()) {
            const auto start = rest.find_first_not_of(" \t\n");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto stop = rest.find_first_of(" \t\n");
            const auto token = rest.substr(0, stop);
            rest = stop == std::string_view::npos ? std::string_view{} : rest.substr(stop);
            // A number above 32 bits is dropped; a bare cast would wrap 4294967296 to 0.
            if (const auto id = unsigned_number(token); id && *id <= std::numeric_limits<std::uint32_t>::max())
                out.push_back(static_cast<std::uint32_t>(*id));
        }
    }
    return out;
}

// Depth-first walk that spends one unit of `budget` for each folder taken, even one that cannot be
// opened. It returns false only if folders remain when the budget is gone: with 2 units and a
// start holding two slices, the start and one slice are read and the other is left. A skipped
// folder is pruned with all below it, and a recognised one is recorded without being entered.
bool outside_walk(const std::string& start, const std::string& relative, const std::vector<std::string>& skip,
                  std::size_t& budget, std::vector<std::string>& found) {
    struct Pending {
        std::string path;
        std::string relative;
        std::size_t depth;
    };
    std::vector<Pending> pending{{start, relative, 0}};
    const auto& root = paths().cgroup_root;
    while (!pending.empty()) {
        if (budget == 0) return false;
        --budget;
        auto folder = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        std::filesystem::directory_iterator entries{root.string() + folder.path, error};
        // A missing folder, such as "docker" where none exists, does not make the walk incomplete.
        if (error) continue;
        for (std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
            if (error) break;
            std::error_code type_error;
            if (!entries->is_directory(type_error) || type_error) continue;
            const auto name = text::lossy_utf8(entries->path().filename().string(), kernel_text);
            const auto child = folder.path + "/" + name;
            const auto child_relative = folder.relative.empty() ? name : folder.relative + "/" + name;
            if (std::ranges::find(skip, child) != skip.end()) continue;
            if (outside_kind(child_relative)) {
                found.push_back(child);
            } else if (name.ends_with(".slice") && folder.depth + 1 <= max_depth) {
                // The start has depth 0, so slices down to depth 5 are read, but those inside a
                // depth 5 slice are not entered. That cut does not turn the result false.
                pending.push_back({child, child_relative, folder.depth + 1});
            }
        }
    }
    return true;
}

Outside outside_sample(const Config& config, const std::vector<std::pair<std::string, std::string>>& scopes,
                       OutsideSeen& seen) {
    // Returned when the process's place or the manager's folder cannot be found, so that the
    // caller can tell this from a check that found nothing.
    const Outside not_checked{.look = Outside::Look::not_checked};
    const auto& places = paths();
    const auto text = files::read(places.own_cgroup);
    if (!text) return not_checked;
    const auto own = own_cgroup(*text);
    const auto root = manager_root(*text, static_cast<std::uint32_t>(::getuid()));
    if (!root || !own) return not_checked;
    const auto pool_path = *root + "/app.slice/" + pool::slice(config);
    if (!files::is_dir(places.cgroup_root.string() + *root)) return not_checked;

    std::vector<std::pair<std::string, std::string>> traced;
    for (const auto& [sid, unit] : scopes) {
        std::vector<std::uint32_t> children;
        for (const auto pid : procs_of(places.cgroup_root.string() + pool_path + "/" + unit))
            for (const auto child : children_of(pid)) children.push_back(child);
        for (auto& pair : outside_children(sid, children, pool_path, *own)) traced.push_back(std::move(pair));
    }

    // One budget serves all the walks, and the manager's tree goes first, so the system-wide
    // folders get what it leaves.
    std::size_t budget = outside_budget;
    std::vector<std::string> found;
    bool complete = outside_walk(*root, "", {pool_path, *own}, budget, found);
    // The walk stands left of && so that it runs even after an earlier one came up short.
    for (const char* top : {"system.slice", "machine.slice", "docker"})
        complete = outside_walk(fmt::format("/{}", top), top, {}, budget, found) && complete;
    const bool was_short = outside_short().exchange(!complete);
    if (!complete && !was_short)
        log::warn(target, "resources: the check for work outside the pool stopped after {} folders; its list may be short",
                  outside_budget);
    // Emptied groups go before `seen` is handed the list and before the costlier process and
    // memory reads.
    std::erase_if(found, [](const std::string& path) { return !populated(path); });

    Outside out{.look = Outside::Look::checked};
    for (const auto& [path, owner] : seen.observe(found, traced, !scopes.empty(), populated)) {
        const std::filesystem::path folder = places.cgroup_root.string() + path;
        if (auto row = outside_row(path, files::read(folder / "cgroup.events"), group_name(procs_of(folder)),
                                   group_memory(folder), owner))
            out.found.push_back(std::move(*row));
    }
    return out;
}

}  // namespace platform

}  // namespace corvane::agents::resources::linux
