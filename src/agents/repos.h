#pragma once

// The record of the folders agents work in, "agents/repos.json": per
// storage key an ordered list of folders (the first is the key's working
// folder) and the folders used most recently on this computer.
// TODO(repositories): older stored shapes beyond the single-entry value,
// the start-up lines, and the lookups over the record come with the
// repositories module.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::repos {

inline constexpr std::size_t recent_limit = 12;

struct RepoEntry {
    std::filesystem::path path;
    std::string name;
    std::uint64_t last_used = 0;  // Unix seconds
    friend bool operator==(const RepoEntry&, const RepoEntry&) = default;
};

// The entry for `folder` stamped `now`; its name is the folder's last
// component, or the whole path when it has none.
[[nodiscard]] RepoEntry entry_at(const std::filesystem::path& folder, std::uint64_t now);
// Component by component: repeated or trailing separators and "."
// components do not count; nothing is resolved.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct Repos {
    std::uint32_t version = 1;
    std::map<std::string, std::vector<RepoEntry>> mappings;  // never an empty list
    std::vector<RepoEntry> recent;                           // newest first
    std::uint64_t rewritten = 0;  // entries the load converted; never written

    // Empty (version 1) when the file is missing or unreadable.
    [[nodiscard]] static Repos load(const std::filesystem::path& path);
    // Writes the whole record, creating its folder first.
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;
    // Runs `change` on a copy, saves the copy and keeps it only when saved;
    // a refused change or a failed save leaves the record as it was. Hold
    // the record's lock around it.
    template <typename F>
    auto commit(const std::filesystem::path& path, F&& change) -> std::invoke_result_t<F&, Repos&>;

    // Drops entries whose folder is no longer a directory and lists left
    // empty; the keys whose first entry was gone, in key order.
    [[nodiscard]] std::vector<std::string> prune();

    RepoEntry touch_at(const std::filesystem::path& folder, std::uint64_t now);
    RepoEntry set_at(const std::string& key, const std::filesystem::path& folder, std::uint64_t now);
    RepoEntry add_at(const std::string& key, const std::filesystem::path& folder, std::uint64_t now);
    // The key's list becomes `folders` in order (a folder named twice counts
    // once); nothing changes for an empty list.
    std::vector<RepoEntry> replace_at(const std::string& key, const std::vector<std::filesystem::path>& folders,
                                      std::uint64_t now);
    std::optional<RepoEntry> promote(const std::string& key, const std::filesystem::path& folder);
    std::optional<RepoEntry> remove(const std::string& key, const std::filesystem::path& folder);
    std::optional<RepoEntry> swap_at(const std::string& key, const std::filesystem::path& old_folder,
                                     const std::filesystem::path& new_folder, std::uint64_t now);
    [[nodiscard]] bool is_recorded(const std::filesystem::path& folder) const;

    // {"version", "mappings", "recent"}, as in the file.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// {"path", "name", "last_used"}, as in the file.
[[nodiscard]] nlohmann::ordered_json to_json(const RepoEntry& entry);

template <typename F>
auto Repos::commit(const std::filesystem::path& path, F&& change) -> std::invoke_result_t<F&, Repos&> {
    Repos copy = *this;
    auto result = change(copy);
    if (!result) return result;
    if (auto saved = copy.save(path); !saved) return std::unexpected(std::move(saved.error()));
    copy.rewritten = rewritten;
    *this = std::move(copy);
    return result;
}

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::repos

namespace corvane::headless::clone {

struct Repository {
    std::string owner;
    std::string name;
    friend bool operator==(const Repository&, const Repository&) = default;
};

// The "origin" remote's URL from `folder`/.git/config when .git is a folder.
[[nodiscard]] std::optional<std::string> origin_url(const std::filesystem::path& folder);
// "owner/name" in lower case for a GitHub remote over HTTPS or SSH (host
// aliases beginning "github-" too); none for others or over 300 bytes.
[[nodiscard]] std::optional<std::string> normalize_remote(std::string_view url);
// "owner/name" checked against GitHub's naming rules.
[[nodiscard]] std::expected<Repository, std::string> parse_repository(std::string_view text);

}  // namespace corvane::headless::clone
