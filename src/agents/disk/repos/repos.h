#pragma once

// The record of the folders agents work in, "agents/repos.json": per
// storage key an ordered list of folders (the first is the key's working
// folder) and the folders used most recently on this computer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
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

// The folder's last component, or the whole path when it has none; bytes
// that are not UTF-8 show as U+FFFD.
[[nodiscard]] std::string display_name(const std::filesystem::path& folder);
// The entry for `folder` stamped `now`, named by `display_name`.
[[nodiscard]] RepoEntry entry_at(const std::filesystem::path& folder, std::uint64_t now);
// Only UTF-8 paths can be written to the file.
[[nodiscard]] bool savable(const std::filesystem::path& folder);
// Component by component: repeated or trailing separators and "."
// components do not count; nothing is resolved.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One key's value as stored: a single entry (the older shape) or a list.
using StoredMapping = std::variant<RepoEntry, std::vector<RepoEntry>>;

// The file as read: "version" required, the rest optional; a key given
// twice keeps its later value.
struct StoredRepos {
    std::uint32_t version = 1;
    std::map<std::string, StoredMapping> mappings;
    std::vector<RepoEntry> recent;
};

[[nodiscard]] std::optional<StoredRepos> parse_stored(std::string_view bytes);

// Drops every entry for a folder an earlier entry already names; how many.
std::uint64_t plain_entries(std::vector<RepoEntry>& list);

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

    // The key's folders after its working folder, in order.
    [[nodiscard]] std::vector<std::filesystem::path> additional_folders(const std::string& key) const;
    // Every key's folders in key order, then `recent`; repeats stay.
    [[nodiscard]] std::vector<std::filesystem::path> recorded_paths() const;
    // One row per key, in key order, where `build(key, list)` gives one.
    template <typename Build>
    auto setup_rows(Build&& build) const;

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

template <typename Build>
auto Repos::setup_rows(Build&& build) const {
    using Row = typename std::invoke_result_t<Build&, const std::string&, const std::vector<RepoEntry>&>::value_type;
    std::vector<Row> rows;
    for (const auto& [key, list] : mappings)
        if (auto row = build(key, list)) rows.push_back(std::move(*row));
    return rows;
}

}  // namespace corvane::agents::repos
