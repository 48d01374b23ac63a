/*
 * Ties the locked folder record to its save-behind: each save writes the record as it stands when
 * the save runs, and a failure is only logged.
 */
#include "agents/disk/repos/repos_state.h"

#include <string_view>
#include <utility>

#include "log/log.h"

namespace corvane::agents::repos {

namespace {

constexpr std::string_view saves_log = "corvane::agents";

void save_repos(rt::Locked<Repos>& repos, const std::filesystem::path& path) {
    auto saved = repos.with([&](const Repos& folders) { return folders.save(path); });
    if (!saved) log::warn(saves_log, "agents: repos save failed: {}", saved.error());
}

}  // namespace

// The save path is built before `data_dir` is moved from, because `repos_saves` is declared ahead
// of `data_dir_`.
ReposState::ReposState(Repos loaded, std::filesystem::path data_dir, std::filesystem::path home)
    : repos{std::move(loaded)},
      repos_saves{[this, path = data_dir / "agents" / "repos.json"] { save_repos(repos, path); }},
      data_dir_{std::move(data_dir)},
      home_{std::move(home)} {}

}  // namespace corvane::agents::repos
