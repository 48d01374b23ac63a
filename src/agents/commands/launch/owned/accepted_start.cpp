#include "agents/commands/launch/owned/accepted_start.h"

#include <chrono>
#include <cstdint>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "log/log.h"

namespace corvane::agents::commands {

namespace {

constexpr std::string_view log_target = "corvane::agents::commands";

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void record_accepted_start(SessionsState& sessions, repos::ReposState& folders,
                           profiles::ProfilesState& accounts, profiles::Profiles& profiles,
                           const journal::IndexEntry& entry, TouchFolder touch_folder) {
    const auto agents_dir = sessions.data_dir() / "agents";
    if (touch_folder == TouchFolder::yes) {
        folders.repos.with([&](repos::Repos& repos) {
            // A path the file cannot hold would fail every later save too.
            if (!repos::savable(entry.cwd)) {
                log::warn(log_target, "agents: repos save failed: {}",
                          "the folder's path is not UTF-8 text, so it is not recorded");
                return;
            }
            static_cast<void>(repos.touch_at(entry.cwd, unix_now()));
            if (folders.repos_saves.defer()) return;
            if (auto saved = repos.save(agents_dir / "repos.json"); !saved)
                log::warn(log_target, "agents: repos save failed: {}", saved.error());
        });
    }

    profiles.touch(entry.engine, entry.profile ? std::string_view{*entry.profile} : profiles::default_id);
    if (profiles.changed && !accounts.profiles_saves.defer()) {
        if (auto saved = profiles.save(agents_dir / "profiles.json"); saved)
            profiles.changed = false;
        else
            log::warn(log_target, "agents: profiles save failed: {}", saved.error());
    }

    sessions.index.with([&](journal::Index& index) {
        index.upsert(entry);
        if (sessions.index_saves.defer()) return;
        if (auto saved = index.save(agents_dir / "index.json"); !saved)
            log::warn(log_target, "agents: index save failed: {}", saved.error());
    });
}

}  // namespace corvane::agents::commands
