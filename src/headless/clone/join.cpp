#include "headless/clone/join.h"

#include <expected>
#include <string>

#include <fmt/format.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/picker.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/runtime/state/state.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/clone/sign_in.h"
#include "log/log.h"

namespace corvane::headless::clone {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view join_log = "corvane::headless::clone";

std::string workspace_key(std::uint64_t workspace) { return fmt::format("workspace:{}", workspace); }

}  // namespace

bool join_workspace(agents::repos::Repos& record, std::uint64_t workspace, const fs::path& folder, std::uint64_t now) {
    const auto key = workspace_key(workspace);
    if (const auto list = record.mappings.find(key); list != record.mappings.end())
        for (const auto& entry : list->second)
            if (agents::repos::same_path(entry.path, folder)) return false;
    record.add_at(key, folder, now);
    return true;
}

void join(framework::App& app, const auth::AuthContext& context, std::uint64_t workspace, const fs::path& folder) {
    auto& side = app.state<agents::AgentsState>();
    auto& folders = app.state<agents::repos::ReposState>();
    auto& neighbours = agents::commands::account_neighbours(app);
    using Joined = std::expected<bool, std::string>;
    const auto joined = fenced_current(app.state<auth::AuthState>(), context, [&]() -> Joined {
        auto canonical = agents::session::validate_cwd(folder.string(), side.home().string());
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        const auto now = agents::commands::record_now(side);
        return folders.repos.with([&](agents::repos::Repos& record) -> Joined {
            auto added = record.commit(side.data_dir() / "agents" / "repos.json", [&](agents::repos::Repos& copy) -> Joined {
                return join_workspace(copy, workspace, *canonical, now);
            });
            if (added && *added) neighbours.invalidate_folders(app, {workspace_key(workspace)});
            return added;
        });
    });
    if (!joined) {
        log::warn(join_log, "headless copy: the folder could not join the workspace's folders: {}", joined.error());
        return;
    }
    if (*joined) neighbours.clear_page_refusal(app, "folder");
}

}  // namespace corvane::headless::clone
