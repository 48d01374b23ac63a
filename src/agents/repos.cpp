/*
 * Reads, prunes and writes a JSON record that maps keys to folders and folders to the time of
 * their last use. The same parser serves as the validity check during loading and as the reader of
 * the bytes that loading returns, so both agree on what a good file is.
 */
#include "agents/repos.h"

#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "json/reader.h"

namespace corvane::agents::repos {

namespace {

// All or nothing: one value of the wrong type rejects the whole record instead of being skipped,
// which makes the check in load fail. A missing section is fine, so {} gives an empty record.
std::optional<Repos> parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Repos repos;
    if (auto used = parsed->find("used"); used != parsed->end()) {
        if (!used->is_object()) return std::nullopt;
        for (const auto& [folder, at] : used->items()) {
            // A negative or fractional time, such as -1 or 1.5, rejects the record as well.
            if (!at.is_number_unsigned()) return std::nullopt;
            repos.used[folder] = at.get<std::uint64_t>();
        }
    }
    auto folders = parsed->find("folders");
    if (folders == parsed->end()) return repos;
    if (!folders->is_object()) return std::nullopt;
    for (const auto& [key, folder] : folders->items()) {
        if (!folder.is_string()) return std::nullopt;
        repos.folders[key] = folder.get<std::string>();
    }
    return repos;
}

}  // namespace

Repos Repos::load(const std::filesystem::path& path) {
    const auto valid = [](std::string_view bytes) { return parse(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, "agents/repos.json", valid);
    if (loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored)
        if (auto repos = parse(loaded.bytes)) return std::move(*repos);
    return {};
}

// The overload with an error code does not throw on file system errors; a folder that cannot be
// examined counts as gone. Returns the number of entries removed.
std::uint64_t Repos::prune() {
    return std::erase_if(folders, [](const auto& item) {
        std::error_code error;
        return !std::filesystem::is_directory(item.second, error);
    });
}

std::expected<void, std::string> Repos::save(const std::filesystem::path& path) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = 1;
    out["folders"] = nlohmann::ordered_json::object();
    for (const auto& [key, folder] : folders) out["folders"][key] = folder;
    if (!used.empty()) {
        out["used"] = nlohmann::ordered_json::object();
        for (const auto& [folder, at] : used) out["used"][folder] = at;
    }
    // With the replace handler, dump does not throw on a folder name that is not valid UTF-8, as
    // the default strict handler would.
    if (auto saved = durable::save(path, out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                   durable::Private::no);
        !saved)
        return std::unexpected(saved.error().text);
    return {};
}

}  // namespace corvane::agents::repos
