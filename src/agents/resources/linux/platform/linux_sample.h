#pragma once

// One sampling round of the Linux platform: the pool, each session scope,
// the pressure the desktop feels, the free disk, and agent work found
// outside the pool. Reads files only and never fails: what cannot be read
// is absent.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::linux {

// A session id to (CPU time in microseconds, round time in milliseconds)
// of its latest reading.
using CpuSeen = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

// What the outside check remembers between rounds.
struct OutsideSeen {
    std::set<std::string> baseline{};
    std::set<std::string> appeared{};
    std::map<std::string, std::string> traced{};  // cgroup path to session id
    bool primed = false;

    // The pairs (cgroup path, owner) to report, by path. `populated` tells
    // whether a group still holds processes.
    template <typename Populated>
    [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> observe(
        const std::vector<std::string>& found, const std::vector<std::pair<std::string, std::string>>& traced_now,
        bool sessions, Populated populated);
};

enum class OutsideKind : std::uint8_t { service, scope, container };

[[nodiscard]] std::optional<OutsideKind> outside_kind(std::string_view relative);
[[nodiscard]] std::optional<std::string> outside_name(const std::optional<std::string>& exe,
                                                      const std::optional<std::string>& comm);
[[nodiscard]] std::optional<OutsideSignals> outside_row(std::string_view path, const std::optional<std::string>& events,
                                                        const std::optional<std::string>& name,
                                                        std::optional<std::uint64_t> memory,
                                                        const std::optional<std::string>& owner);
// The (cgroup path, session id) of each process whose cgroup lies outside
// the pool and is not the program's own.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> outside_children(std::string_view sid,
                                                                                const std::vector<std::uint32_t>& pids,
                                                                                std::string_view pool_path,
                                                                                std::string_view own_path);

namespace platform {

inline constexpr std::size_t outside_budget = 256;

// Milliseconds since the process's first round.
[[nodiscard]] std::uint64_t now_ms();
// At most the first 512 of a cgroup folder's processes.
[[nodiscard]] std::vector<std::uint32_t> procs_of(const std::filesystem::path& folder);
// The process with the most resident pages; among equals the higher id.
[[nodiscard]] std::optional<std::uint32_t> largest_pid(const std::vector<std::uint32_t>& pids);
// The target of its exe link (invalid UTF-8 replaced) and its comm file.
struct ProcessNames {
    std::optional<std::string> exe{};
    std::optional<std::string> comm{};
};
[[nodiscard]] ProcessNames names_of(std::uint32_t pid);
// At most 32 of the process's threads' children.
[[nodiscard]] std::vector<std::uint32_t> children_of(std::uint32_t pid);
[[nodiscard]] std::optional<SessionSignals> session_sample(std::string_view sid, const std::string& unit,
                                                           const std::filesystem::path& pool_folder,
                                                           std::uint64_t round_ms, CpuSeen& cpu_seen);
[[nodiscard]] Signals pool_sample(const Config& config, const std::vector<std::pair<std::string, std::string>>& scopes,
                                  std::uint64_t round_ms, CpuSeen& cpu_seen);
// Depth first from `start`, within `budget` folders; whether it finished.
[[nodiscard]] bool outside_walk(const std::string& start, const std::string& relative,
                                const std::vector<std::string>& skip, std::size_t& budget,
                                std::vector<std::string>& found);
[[nodiscard]] Outside outside_sample(const Config& config, const std::vector<std::pair<std::string, std::string>>& scopes,
                                     OutsideSeen& seen);

}  // namespace platform

template <typename Populated>
std::vector<std::pair<std::string, std::optional<std::string>>> OutsideSeen::observe(
    const std::vector<std::string>& found, const std::vector<std::pair<std::string, std::string>>& traced_now,
    bool sessions, Populated populated) {
    auto is_found = [&](const std::string& path) { return std::ranges::find(found, path) != found.end(); };
    std::erase_if(baseline, [&](const std::string& path) { return !is_found(path); });
    std::erase_if(appeared, [&](const std::string& path) { return !is_found(path); });
    for (const auto& path : found) {
        if (baseline.contains(path) || appeared.contains(path)) continue;
        if (sessions && primed)
            appeared.insert(path);
        else
            baseline.insert(path);
    }
    primed = true;
    std::erase_if(traced, [&](const auto& entry) {
        const bool again = std::ranges::any_of(traced_now, [&](const auto& pair) { return pair.first == entry.first; });
        return !again && !is_found(entry.first) && !populated(entry.first);
    });
    for (const auto& [path, sid] : traced_now) traced.try_emplace(path, sid);
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& path : appeared) out.emplace(path, std::nullopt);
    for (const auto& [path, sid] : traced) out.insert_or_assign(path, sid);
    return {out.begin(), out.end()};
}

}  // namespace corvane::agents::resources::linux
