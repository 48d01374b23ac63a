#include "headless/clone/names.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agents/disk/repos/repos_state.h"
#include "agents/orders/frame/checks.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "headless/clone/registry.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace fs = std::filesystem;

namespace {

bool nothing_at(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return error || status.type() == fs::file_type::not_found;
}

bool digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool listed(const std::vector<fs::path>& list, const fs::path& path) {
    return std::ranges::any_of(list, [&](const fs::path& seen) { return agents::repos::same_path(seen, path); });
}

}  // namespace

std::string key_of(const Repository& repository) { return fmt::format("{}/{}", repository.owner, repository.name); }

bool same_repository(std::string_view remote, const Repository& repository) {
    const auto normal = normalize_remote(remote);
    return normal && *normal == key_of(repository);
}

fs::path dest(const fs::path& home, const Repository& repository) {
    return home / copies_folder / repository.owner / repository.name;
}

std::expected<fs::path, std::string_view> ensure_dir(const fs::path& folder, const fs::path& home,
                                                     const std::vector<fs::path>& protected_folders) {
    if (nothing_at(folder)) {
        std::error_code error;
        fs::create_directory(folder, error);
        if (error) return std::unexpected(std::string_view{"copy_failed"});
    }
    auto checked = agents::orders::check_folder(folder, home, protected_folders);
    if (checked) return std::move(*checked);
    using agents::orders::FolderRefusal;
    if (checked.error() == FolderRefusal::app_data || checked.error() == FolderRefusal::outside_home)
        return std::unexpected(agents::orders::to_message(checked.error()));
    return std::unexpected(std::string_view{"copy_failed"});
}

std::expected<std::vector<fs::path>, std::string_view> protected_dirs(framework::App& app) {
    const auto* folders = app.try_state<agents::repos::ReposState>();
    const auto credentials = auth::credentials_file_now();
    if (folders == nullptr || folders->data_dir().empty() || !credentials || !credentials->has_parent_path())
        return std::unexpected(std::string_view{"unsafe_folder"});
    return std::vector<fs::path>{folders->data_dir(), credentials->parent_path()};
}

Plan plan(const fs::path& home, const std::vector<fs::path>& protected_folders, const Repository& repository,
          std::uint64_t order) {
    auto base = ensure_dir(home / copies_folder, home, protected_folders);
    if (!base) return base.error();
    auto owner = ensure_dir(*base / repository.owner, home, protected_folders);
    if (!owner) return owner.error();
    const auto final_folder = *owner / repository.name;
    std::error_code error;
    const auto status = fs::symlink_status(final_folder, error);
    if (error || status.type() == fs::file_type::not_found)
        return Fresh{.partial = *owner / fmt::format(".{}.partial-{}", repository.name, order), .dest = final_folder};
    if (status.type() == fs::file_type::directory)
        if (const auto origin = origin_url(final_folder); origin && same_repository(*origin, repository))
            return Existing{.folder = final_folder};
    return std::string_view{"folder_taken"};
}

std::vector<fs::path> stale_partials(const fs::path& parent, std::string_view name) {
    std::vector<fs::path> out;
    const auto prefix = fmt::format(".{}.partial-", name);
    std::error_code error;
    fs::directory_iterator it{parent, error};
    if (error) return out;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const auto file_name = it->path().filename().native();
        if (!text::valid_utf8(file_name, {.nul = text::Nul::text}) || !file_name.starts_with(prefix) ||
            !digits(std::string_view{file_name}.substr(prefix.size())))
            continue;
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::directory && !type_error)
            out.push_back(it->path());
    }
    return out;
}

void remove_partial(const fs::path& path) {
    const auto name = path.filename().native();
    if (!text::valid_utf8(name, {.nul = text::Nul::text}) || !name.starts_with('.') ||
        name.find(".partial-") == std::string::npos)
        return;
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::directory || error) return;
    fs::remove_all(path, error);
}

bool holds(const fs::path& folder, const fs::path& home, const std::vector<fs::path>& protected_folders,
           const Repository& repository) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return false;
    if (!agents::orders::check_folder(folder, home, protected_folders)) return false;
    const auto origin = origin_url(folder);
    return origin && same_repository(*origin, repository);
}

std::expected<FolderChoice, std::string_view> folder_for(framework::App& app, const Repository& repository,
                                                         std::optional<std::uint64_t> workspace, bool by_present,
                                                         const auth::AuthContext& context) {
    auto& folders = app.state<agents::repos::ReposState>();
    const auto home = folders.home();
    auto guarded = protected_dirs(app);
    if (!guarded) return std::unexpected(guarded.error());
    const auto test = [&](const fs::path& folder) { return holds(folder, home, *guarded, repository); };

    std::vector<fs::path> own;
    if (context.user_id)
        if (const auto file = registry_path(app)) {
            const auto key = key_of(repository);
            for (const auto& entry : Registry::load(*file).held(context.api_base, *context.user_id))
                if (entry.repository == key) own.push_back(entry.path);
        }
    if (const auto landing = dest(home, repository); !listed(own, landing)) own.push_back(landing);

    return folders.repos.with([&](const agents::repos::Repos& record) -> std::expected<FolderChoice, std::string_view> {
        std::optional<FolderChoice> choice;
        if (auto found = recorded_for(record, workspace, by_present, test))
            choice = FolderChoice{.folder = *found, .own_copy = listed(own, *found)};
        if (!choice && !by_present)
            if (const auto first = std::ranges::find_if(own, test); first != own.end())
                choice = FolderChoice{.folder = *first, .own_copy = true};
        if (!choice) return std::unexpected(std::string_view{"no_folder"});

        std::vector<fs::path> candidates;
        if (by_present) {
            if (workspace)
                if (const auto list = record.mappings.find(fmt::format("workspace:{}", *workspace));
                    list != record.mappings.end())
                    for (const auto& entry : list->second) candidates.push_back(entry.path);
        } else {
            candidates = record.recorded_paths();
        }
        for (const auto& candidate : candidates) {
            if (choice->others.size() >= others_limit) break;
            if (agents::repos::same_path(candidate, choice->folder) || listed(choice->others, candidate)) continue;
            if (test(candidate)) choice->others.push_back(candidate);
        }
        return std::move(*choice);
    });
}

}  // namespace corvane::headless::clone
