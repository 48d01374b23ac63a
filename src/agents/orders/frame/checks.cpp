#include "agents/orders/frame/checks.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "durable/durable.h"
#include "framework/app.h"

namespace corvane::agents::orders {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// Component by component: "/a/b" lies in "/a", "/ab" does not.
bool starts_with(const fs::path& path, const fs::path& prefix) {
    auto at = path.begin();
    for (auto part = prefix.begin(); part != prefix.end(); ++part, ++at) {
        if (part->empty()) continue;  // a trailing separator
        if (at == path.end() || *at != *part) return false;
    }
    return true;
}

}  // namespace

std::string_view to_message(FolderRefusal refusal) {
    switch (refusal) {
        case FolderRefusal::not_absolute: return "not_absolute";
        case FolderRefusal::no_such_folder: return "no_such_folder";
        case FolderRefusal::not_a_directory: return "not_a_directory";
        case FolderRefusal::home_itself: return "home_itself";
        case FolderRefusal::outside_home: return "outside_home";
        case FolderRefusal::app_data: return "app_data";
    }
    return {};
}

std::expected<fs::path, FolderRefusal> check_folder(const fs::path& folder, const fs::path& home,
                                                    const std::vector<fs::path>& protected_folders) {
    if (!folder.is_absolute()) return std::unexpected(FolderRefusal::not_absolute);
    const auto canonical = canonical_of(folder);
    if (!canonical) return std::unexpected(FolderRefusal::no_such_folder);
    std::error_code error;
    if (!fs::is_directory(*canonical, error)) return std::unexpected(FolderRefusal::not_a_directory);
    const fs::path home_folder = canonical_of(home).value_or(home);
    if (durable::same_path(*canonical, home_folder)) return std::unexpected(FolderRefusal::home_itself);
    if (!starts_with(*canonical, home_folder)) return std::unexpected(FolderRefusal::outside_home);
    for (const auto& guarded : protected_folders) {
        const auto resolved = canonical_of(guarded);
        if (!resolved || starts_with(*canonical, *resolved) || starts_with(*resolved, *canonical))
            return std::unexpected(FolderRefusal::app_data);
    }
    return *canonical;
}

std::vector<fs::path> distinct_folders(std::vector<fs::path> folders) {
    std::vector<fs::path> kept;
    for (auto& folder : folders) {
        if (std::ranges::none_of(kept, [&folder](const fs::path& seen) { return durable::same_path(seen, folder); }))
            kept.push_back(std::move(folder));
    }
    return kept;
}

std::optional<std::string_view> managed_folder_allowed(bool by, const repos::Repos& records, std::uint64_t group,
                                                       const fs::path& folder, const fs::path& canonical) {
    if (!by) return std::nullopt;
    const auto found = records.mappings.find(fmt::format("workspace:{}", group));
    if (found == records.mappings.end()) return std::string_view{"not_managed"};
    for (const auto& entry : found->second) {
        if (durable::same_path(entry.path, folder) || durable::same_path(entry.path, canonical)) return std::nullopt;
        if (const auto resolved = canonical_of(entry.path); resolved && durable::same_path(*resolved, canonical))
            return std::nullopt;
    }
    return std::string_view{"not_managed"};
}

Answer folder_result(const std::vector<repos::RepoEntry>& entries) {
    if (entries.empty()) return Answer::failed("no folder was set");
    Json paths = Json::array();
    for (const auto& entry : entries) paths.push_back(entry.path.string());
    return Answer::success(Json{{"path", entries.front().path.string()}, {"paths", std::move(paths)}});
}

bool holds_profile(framework::App& app, std::string_view engine, std::string_view account) {
    auto* engine_state = app.try_state<engines::EnginesState>();
    if (engine_state == nullptr) return false;
    return engine_state->engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        return std::ranges::any_of(rows, [&](const engines::EngineReadiness& row) {
            return engines::wire_name(row.id) == engine &&
                   std::ranges::any_of(row.profiles, [&](const auto& profile) { return profile.id == account; });
        });
    });
}

std::optional<std::string_view> accounts_held(framework::App& app, std::string_view engine, std::string_view account,
                                              const std::vector<profiles::FallbackAccount>& backups) {
    if (!holds_profile(app, engine, account)) return std::string_view{"unknown_profile"};
    for (const auto& backup : backups) {
        if (!holds_profile(app, backup.engine, backup.profile)) return std::string_view{"unknown_profile"};
    }
    return std::nullopt;
}

boost::asio::awaitable<std::variant<profiles::BindingKey, Answer>> agent_checked_at(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch,
    std::optional<std::string> engine, bool check_home) {
    auto read = co_await commands::lookup_owned_agents(app, group);
    if (!read) co_return Answer::failed(read.error());
    const auto& owned = read->second;
    const auto found = std::ranges::find_if(owned, [agent](const auto& row) { return row.key.agent == agent; });
    // The supervisor's rows are read after the lookup's wait, never across it.
    const bool homed = !check_home || commands::account_neighbours(app).policy_home(app, agent).value_or(false);
    if (found == owned.end()) co_return Answer::refused("not_owner");
    if (found->key.ownership_epoch != ownership_epoch) co_return Answer::refused("stale_epoch");
    if (engine && *engine != found->engine) co_return Answer::refused("engine_mismatch");
    if (!homed) co_return Answer::refused("not_homed_here");
    co_return found->key;
}

boost::asio::awaitable<std::variant<profiles::BindingKey, Answer>> agent_checked(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch,
    std::optional<std::string> engine) {
    co_return co_await agent_checked_at(app, group, agent, ownership_epoch, std::move(engine), true);
}

}  // namespace corvane::agents::orders
