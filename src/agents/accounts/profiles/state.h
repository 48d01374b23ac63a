#pragma once

// The accounts registry as the running program holds it: the one live
// value behind its lock and its file saved behind the worker that changes
// it. Start-up builds and registers it with the agent side's states.

#include <filesystem>

#include "agents/accounts/profiles/profiles.h"
#include "rt/locked.h"
#include "rt/save_behind.h"

namespace corvane::agents::profiles {

class ProfilesState {
public:
    // `data_dir`: the program's data folder, which holds
    // "agents/profiles.json".
    ProfilesState(Profiles loaded, std::filesystem::path data_dir);
    ProfilesState(const ProfilesState&) = delete;
    ProfilesState& operator=(const ProfilesState&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

    rt::Locked<Profiles> profiles;
    // A change made on a runtime worker (a start's record) is saved here;
    // the agent side's stop flushes what is left.
    rt::SaveBehind profiles_saves;

private:
    const std::filesystem::path data_dir_;
};

}  // namespace corvane::agents::profiles
