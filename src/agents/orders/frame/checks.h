#pragma once

// The checks an order passes against this computer and the platform before
// it changes anything: folders an agent may be given, accounts held here,
// and whether the order's agent belongs to the signed-in person and is homed
// here. No check changes anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/records/records.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/disk/repos/repos.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::orders {

enum class FolderRefusal { not_absolute, no_such_folder, not_a_directory, home_itself, outside_home, app_data };
// The refusal's wire word, named as the enumerator.
[[nodiscard]] std::string_view to_message(FolderRefusal refusal);

// The folder's canonical path, or why it may not be given. Resolves paths
// on the file system.
[[nodiscard]] std::expected<std::filesystem::path, FolderRefusal> check_folder(
    const std::filesystem::path& folder, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& protected_folders);
// The first of each path, in order; compared component by component.
[[nodiscard]] std::vector<std::filesystem::path> distinct_folders(std::vector<std::filesystem::path> folders);
// "not_managed" when a person's order names a folder not recorded for the
// workspace `group`. Hold the records' lock around it.
[[nodiscard]] std::optional<std::string_view> managed_folder_allowed(bool by, const repos::Repos& records,
                                                                     std::uint64_t group,
                                                                     const std::filesystem::path& folder,
                                                                     const std::filesystem::path& canonical);
// {"path": first, "paths": [all]}, or "failed: no folder was set".
[[nodiscard]] Answer folder_result(const std::vector<repos::RepoEntry>& entries);

// Whether the published readiness row of `engine` lists the account.
[[nodiscard]] bool holds_profile(framework::App& app, std::string_view engine, std::string_view account);
// "unknown_profile" for the first account not held here.
[[nodiscard]] std::optional<std::string_view> accounts_held(framework::App& app, std::string_view engine,
                                                            std::string_view account,
                                                            const std::vector<profiles::FallbackAccount>& backups);

// The agent's key from the platform's list of the person's agents, or the
// whole answer: the lookup's failure, "not_owner", "stale_epoch",
// "engine_mismatch" or "not_homed_here".
[[nodiscard]] boost::asio::awaitable<std::variant<profiles::BindingKey, Answer>> agent_checked_at(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch,
    std::optional<std::string> engine, bool check_home);
[[nodiscard]] boost::asio::awaitable<std::variant<profiles::BindingKey, Answer>> agent_checked(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch,
    std::optional<std::string> engine);

}  // namespace corvane::agents::orders
