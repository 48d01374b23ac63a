/*
 * Keeps the record of which local folders belong to which repository, along with a list of
 * recently used folders. Repos::load reads the stored JSON through parse_stored and brings older
 * or repeated entries into one form; the _at methods change it in memory, and save writes it back.
 * In each mapping the first entry is the working folder and the others are additional ones, so
 * order matters in each edit. Folders are matched with same_path throughout, and touch_at keeps
 * `recent` in step with the mappings, newest first.
 */
#include "agents/disk/repos/repos.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "json/reader.h"
#include "text/overloaded.h"
#include "text/utf8.h"

namespace corvane::agents::repos {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Drops empty parts, such as the one a trailing slash leaves, and "." parts. It keeps the root and
// "..", and does not touch the disk.
std::vector<fs::path> parts_of(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// The error_code overload returns false instead of throwing, so a missing folder, a plain file and
// a path that cannot be examined all count as no folder. prune drops entries on this answer.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Each member once; "last_used" an unsigned 64-bit number.
std::optional<RepoEntry> read_entry(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto path = value.find("path");
    const auto name = value.find("name");
    const auto used = value.find("last_used");
    if (path == value.end() || name == value.end() || used == value.end()) return std::nullopt;
    // A negative or fractional last_used fails the unsigned test, so the conversion below cannot
    // change its value.
    if (!path->is_string() || !name->is_string() || !used->is_number_unsigned()) return std::nullopt;
    return RepoEntry{.path = path->get<std::string>(), .name = name->get<std::string>(),
                     .last_used = used->get<std::uint64_t>()};
}

// All or nothing: one bad entry rejects the list, and through parse_stored the whole file.
std::optional<std::vector<RepoEntry>> read_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<RepoEntry> out;
    for (const auto& item : value) {
        auto entry = read_entry(item);
        if (!entry) return std::nullopt;
        out.push_back(std::move(*entry));
    }
    return out;
}

Json list_json(const std::vector<RepoEntry>& list) {
    Json out = Json::array();
    for (const auto& entry : list) out.push_back(to_json(entry));
    return out;
}

// Returns an iterator into `list`, or its end. Adding to or erasing from the list can invalidate
// it.
auto find_in(std::vector<RepoEntry>& list, const fs::path& folder) {
    return std::ranges::find_if(list, [&](const RepoEntry& entry) { return same_path(entry.path, folder); });
}

}  // namespace

// Accepts the bytes only as a whole. `version` is required; `mappings` and `recent` may be
// missing, which leaves them empty, but if present they must be well formed.
std::optional<StoredRepos> parse_stored(std::string_view bytes) {
    constexpr std::string_view map_path[] = {"mappings"};
    auto parsed = json::parse_with_map(bytes, map_path);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto version = parsed->find("version");
    // The range test comes before the narrowing cast. Without it a version of 4,294,967,296 would
    // turn into 0.
    if (version == parsed->end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    StoredRepos stored;
    stored.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    if (auto mappings = parsed->find("mappings"); mappings != parsed->end()) {
        if (!mappings->is_object()) return std::nullopt;
        for (const auto& [key, value] : mappings->items()) {
            // A mapping may be one object or an array of them. The two forms cannot be confused,
            // since read_entry wants an object and read_list an array.
            if (auto single = read_entry(value))
                stored.mappings.insert_or_assign(key, std::move(*single));
            else if (auto many = read_list(value))
                stored.mappings.insert_or_assign(key, std::move(*many));
            else
                return std::nullopt;
        }
    }
    if (auto recent = parsed->find("recent"); recent != parsed->end()) {
        auto list = read_list(*recent);
        if (!list) return std::nullopt;
        stored.recent = std::move(*list);
    }
    return stored;
}

// Removes repeated folders, keeps the first of each in order and returns how many went. "/a",
// "/b", "/a/" becomes "/a", "/b" and returns 1. Keeping the first matters because it may be the
// working folder.
std::uint64_t plain_entries(std::vector<RepoEntry>& list) {
    std::vector<RepoEntry> kept;
    for (auto& entry : list) {
        const bool seen = std::ranges::any_of(kept, [&](const RepoEntry& k) { return same_path(k.path, entry.path); });
        if (!seen) kept.push_back(std::move(entry));
    }
    // Moving entries out does not shrink `list`, so its size is still the original count here.
    const auto removed = list.size() - kept.size();
    list = std::move(kept);
    return removed;
}

Json to_json(const RepoEntry& entry) {
    Json out = Json::object();
    out["path"] = entry.path.string();
    out["name"] = entry.name;
    out["last_used"] = entry.last_used;
    return out;
}

// The last named part of the path: "/src/app/" gives "app". The root has no such part and a path
// ending in ".." has no useful one, so both show the whole path.
std::string display_name(const fs::path& folder) {
    const auto parts = parts_of(folder.relative_path());
    const bool named = !parts.empty() && parts.back() != "..";
    return text::lossy_utf8(named ? parts.back().native() : folder.native(), {.nul = text::Nul::text});
}

RepoEntry entry_at(const fs::path& folder, std::uint64_t now) {
    return RepoEntry{.path = folder, .name = display_name(folder), .last_used = now};
}

// The path is stored exactly, not lossily like the name. One that is not valid UTF-8 would make
// the JSON dump in save throw, and with it the whole record could not be written.
bool savable(const fs::path& folder) { return text::valid_utf8(folder.native(), {.nul = text::Nul::text}); }

// Compares spelling only: "/a/./b/" equals "/a/b", but "/a/x/../b" does not, and symbolic links
// are not followed.
bool same_path(const fs::path& a, const fs::path& b) { return parts_of(a) == parts_of(b); }

// Gives an empty record when nothing valid can be loaded. `rewritten` counts how far the result
// differs in form from the file: one for each single entry turned into a list and one for each
// repeat removed.
Repos Repos::load(const fs::path& path) {
    const auto valid = [](std::string_view bytes) { return parse_stored(bytes).has_value(); };
    auto bytes = durable::load_valued(path, "agents/repos.json", durable::Private::no, valid);
    if (!bytes) return {};
    auto stored = parse_stored(*bytes);
    if (!stored) return {};
    Repos out;
    out.version = stored->version;
    for (auto& [key, value] : stored->mappings) {
        // A single entry is the older form, written back as a list.
        std::vector<RepoEntry> list;
        std::visit(text::overloaded{
                       [&](RepoEntry& single) {
                           list.push_back(std::move(single));
                           ++out.rewritten;
                       },
                       [&](std::vector<RepoEntry>& entries) { list = std::move(entries); },
                   },
                   value);
        out.rewritten += plain_entries(list);
        // A key whose list is empty is not carried over, so a loaded mapping has a first entry.
        if (!list.empty()) out.mappings.emplace(key, std::move(list));
    }
    out.recent = std::move(stored->recent);
    out.rewritten += plain_entries(out.recent);
    return out;
}

Json Repos::to_json() const {
    Json out = Json::object();
    out["version"] = version;
    out["mappings"] = Json::object();
    for (const auto& [key, list] : mappings) out["mappings"][key] = list_json(list);
    out["recent"] = list_json(recent);
    return out;
}

std::expected<void, std::string> Repos::save(const fs::path& path) const {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("create the agents directory: " + error.message());
    std::string bytes;
    try {
        // dump throws on text that is not valid UTF-8. The failure is returned before
        // durable::save is called, so nothing has been written by then.
        bytes = to_json().dump(2);
    } catch (const Json::exception& failure) {
        return std::unexpected(std::string{failure.what()});
    }
    if (auto saved = durable::save(path, bytes, durable::Private::no); !saved)
        return std::unexpected("write agents/repos.json: " + saved.error().text);
    return {};
}

// Drops entries whose folder is gone and returns the keys that lost their working folder. A key
// can be returned and still remain: if the first of two folders is gone, the second moves up to
// first place.
std::vector<std::string> Repos::prune() {
    std::vector<std::string> dropped;
    for (auto it = mappings.begin(); it != mappings.end();) {
        auto& list = it->second;
        // Has to look before the erase below, which would put another entry in front and hide the
        // loss.
        if (list.empty() || !is_folder(list.front().path)) dropped.push_back(it->first);
        std::erase_if(list, [](const RepoEntry& entry) { return !is_folder(entry.path); });
        it = list.empty() ? mappings.erase(it) : std::next(it);
    }
    std::erase_if(recent, [](const RepoEntry& entry) { return !is_folder(entry.path); });
    return dropped;
}

// Moves the folder to the front of `recent`, erasing its older entry first so that it appears
// once, and then cuts the list to recent_limit. The new entry is returned so that the mappings
// store the same time.
RepoEntry Repos::touch_at(const fs::path& folder, std::uint64_t now) {
    auto entry = entry_at(folder, now);
    std::erase_if(recent, [&](const RepoEntry& e) { return same_path(e.path, folder); });
    recent.insert(recent.begin(), entry);
    if (recent.size() > recent_limit) recent.resize(recent_limit);
    return entry;
}

// Replaces the working folder and leaves the additional ones. From A, B, C, setting D gives D, B,
// C, while setting B gives B, C: the old first entry goes either way.
RepoEntry Repos::set_at(const std::string& key, const fs::path& folder, std::uint64_t now) {
    auto entry = touch_at(folder, now);
    auto& list = mappings[key];
    if (list.empty()) {
        list.push_back(entry);
        return entry;
    }
    list.front() = entry;
    // The search starts at the second entry because the first now holds this very folder and would
    // be erased too.
    list.erase(std::remove_if(list.begin() + 1, list.end(), [&](const RepoEntry& e) { return same_path(e.path, folder); }),
               list.end());
    return entry;
}

// Refreshes a known folder in its place or appends a new one, so the working folder changes only
// if the list was empty.
RepoEntry Repos::add_at(const std::string& key, const fs::path& folder, std::uint64_t now) {
    auto entry = touch_at(folder, now);
    auto& list = mappings[key];
    if (auto found = find_in(list, folder); found != list.end())
        *found = entry;
    else
        list.push_back(entry);
    return entry;
}

std::vector<RepoEntry> Repos::replace_at(const std::string& key, const std::vector<fs::path>& folders,
                                         std::uint64_t now) {
    // An empty request changes nothing and returns the present list; it does not clear the
    // mapping.
    if (folders.empty()) {
        auto found = mappings.find(key);
        return found != mappings.end() ? found->second : std::vector<RepoEntry>{};
    }
    std::vector<RepoEntry> list;
    for (const auto& folder : folders)
        if (find_in(list, folder) == list.end()) list.push_back(entry_at(folder, now));
    // Touched last to first, so the first folder ends newest in `recent`.
    for (auto it = list.rbegin(); it != list.rend(); ++it) static_cast<void>(touch_at(it->path, now));
    mappings[key] = list;
    return list;
}

std::optional<RepoEntry> Repos::promote(const std::string& key, const fs::path& folder) {
    auto list = mappings.find(key);
    if (list == mappings.end()) return std::nullopt;
    auto found = find_in(list->second, folder);
    if (found == list->second.end()) return std::nullopt;
    // Moves the found entry to the front and shifts those before it back by one: promoting C in A,
    // B, C, D gives C, A, B, D. Neither last_used nor `recent` changes.
    std::rotate(list->second.begin(), found, found + 1);
    return list->second.front();
}

std::optional<RepoEntry> Repos::remove(const std::string& key, const fs::path& folder) {
    auto list = mappings.find(key);
    if (list == mappings.end()) return std::nullopt;
    auto found = find_in(list->second, folder);
    if (found == list->second.end()) return std::nullopt;
    // Copied before the erase, which would leave `found` invalid. A key is dropped with its last
    // entry, and `recent` still lists the folder.
    RepoEntry removed = *found;
    list->second.erase(found);
    if (list->second.empty()) mappings.erase(list);
    return removed;
}

// Puts the new folder in the old one's place without listing it twice. Swapping O for N turns O,
// X, N into N, X. An unknown key or old folder returns nullopt with nothing changed.
std::optional<RepoEntry> Repos::swap_at(const std::string& key, const fs::path& old_folder,
                                        const fs::path& new_folder, std::uint64_t now) {
    auto list = mappings.find(key);
    if (list == mappings.end()) return std::nullopt;
    auto& entries = list->second;
    auto old_at = find_in(entries, old_folder);
    if (old_at == entries.end()) return std::nullopt;
    // Comes after the checks, so a failed swap leaves `recent` alone. It changes only `recent`, so
    // `old_at` stays valid.
    auto entry = touch_at(new_folder, now);
    auto new_at = find_in(entries, new_folder);
    if (new_at == old_at) {
        *old_at = entry;
    } else if (new_at == entries.begin()) {
        // Already the working folder: it stays first, the old one goes.
        *new_at = entry;
        entries.erase(find_in(entries, old_folder));
    } else {
        *old_at = entry;
        // The assignment above moved no elements, so `new_at` still points at the former entry of
        // the new folder, which would now be a repeat.
        if (new_at != entries.end()) entries.erase(new_at);
    }
    return entry;
}

bool Repos::is_recorded(const fs::path& folder) const {
    const auto same = [&](const RepoEntry& entry) { return same_path(entry.path, folder); };
    if (std::ranges::any_of(recent, same)) return true;
    return std::ranges::any_of(mappings, [&](const auto& item) { return std::ranges::any_of(item.second, same); });
}

std::vector<fs::path> Repos::additional_folders(const std::string& key) const {
    std::vector<fs::path> out;
    if (auto list = mappings.find(key); list != mappings.end())
        for (std::size_t i = 1; i < list->second.size(); ++i) out.push_back(list->second[i].path);
    return out;
}

// Joins all mappings and `recent`, so a folder found in both appears more than once. Clean-up
// takes these paths as the recorded folders to judge copies against.
std::vector<fs::path> Repos::recorded_paths() const {
    std::vector<fs::path> out;
    for (const auto& [key, list] : mappings)
        for (const auto& entry : list) out.push_back(entry.path);
    for (const auto& entry : recent) out.push_back(entry.path);
    return out;
}

}  // namespace corvane::agents::repos
