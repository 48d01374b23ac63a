#pragma once

// The folder record as the running program holds it: the one live value
// behind its lock and its file saved behind the worker that changes it.
// Start-up builds and registers it with the agent side's states.

#include <filesystem>

#include "agents/disk/repos/repos.h"
#include "rt/locked.h"
#include "rt/save_behind.h"

namespace corvane::agents::repos {

class ReposState {
public:
    // `data_dir`: the program's data folder, which holds
    // "agents/repos.json"; `home`: the person's home folder, which a
    // recorded folder is checked against.
    ReposState(Repos loaded, std::filesystem::path data_dir, std::filesystem::path home);
    ReposState(const ReposState&) = delete;
    ReposState& operator=(const ReposState&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    rt::Locked<Repos> repos;
    // A change made on a runtime worker (a start's record) is saved here;
    // the agent side's stop flushes what is left.
    rt::SaveBehind repos_saves;

private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path home_;
};

}  // namespace corvane::agents::repos
