#pragma once

// The folders agents work in, as the pages and the platform's folder orders
// change them. Pages never see an agent's storage key: they name an agent's
// folders "agent:{group}:{agent}:{ownership_epoch}", and every write for an
// agent is checked against the agents the person owns, under the sign-in's
// commit fence.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/commands/launch/owned/owned_agents.h"
#include "agents/disk/repos/repos.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::commands {

struct FolderTarget {
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    friend bool operator==(const FolderTarget&, const FolderTarget&) = default;
};

// None for a key that is not a page agent key (it is used as given).
[[nodiscard]] std::expected<std::optional<FolderTarget>, std::string> folder_agent_target(std::string_view key);
// The storage key a page key stands for, after the ownership check.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> verified_folder_key(
    framework::App& app, auth::AuthContext context, std::string key);
// The trimmed word, the default when empty, or "unknown repo op \"…\"".
[[nodiscard]] std::expected<std::string, std::string> repo_op(std::optional<std::string_view> word,
                                                              std::string_view fallback,
                                                              const std::vector<std::string_view>& allowed);
// "That folder holds a different repository." unless `origin` is `repository`.
[[nodiscard]] std::optional<std::string> swap_holds(std::string_view repository,
                                                    const std::optional<std::string>& origin);
// Worker agents show the folders of the agent whose binding they run under.
void publish_worker_folders(repos::Repos& listing, const repos::Repos& record, const profiles::Profiles& registry,
                            const std::vector<profiles::BindingKey>& keys);

// Page commands.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_repos(
    framework::App& app, std::optional<std::uint64_t> group);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_repo_set(
    framework::App& app, std::string key, std::string path, std::optional<std::string> op);
struct RepoPick {
    std::string window;  // the calling window's label
    std::optional<std::string> key{};
    std::optional<std::string> op{};
    std::optional<std::string> repository{};
    std::optional<std::string> from{};
};
// The recorded entry, or null when the person chose nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_repo_pick(
    framework::App& app, RepoPick pick);

// Order routines; `owned` is the order's fresh owned-agents read. Blocking:
// run them on the blocking pool.
[[nodiscard]] std::expected<std::vector<repos::RepoEntry>, std::string> set_folder_by_order(
    framework::App& app, const auth::AuthContext& context, const std::vector<OwnedAgent>& owned,
    std::uint64_t agent, std::uint64_t ownership_epoch, const std::vector<std::filesystem::path>& folders,
    bool replace);
[[nodiscard]] std::expected<bool, std::string> clear_folder_by_order(framework::App& app,
                                                                     const auth::AuthContext& context,
                                                                     const std::vector<OwnedAgent>& owned,
                                                                     std::uint64_t agent,
                                                                     std::uint64_t ownership_epoch);

}  // namespace corvane::agents::commands
