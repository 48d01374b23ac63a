#pragma once

// What start-up tells the clean-up of the folders this program shares with
// others: the home folder, which holds the shared Rust build folder, and
// whether this is the release app, the only one that empties them.
// Registered with the agent side's states.

#include <filesystem>
#include <utility>

namespace corvane::agents::housekeeping {

class SharedFolders {
public:
    SharedFolders(std::filesystem::path home, bool release_app) : home_{std::move(home)}, release_app_{release_app} {}
    SharedFolders(const SharedFolders&) = delete;
    SharedFolders& operator=(const SharedFolders&) = delete;

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] bool release_app() const { return release_app_; }

private:
    const std::filesystem::path home_;
    const bool release_app_;
};

}  // namespace corvane::agents::housekeeping
