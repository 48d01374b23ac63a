#pragma once

// The rules of repository copies that other parts lean on: a repository's
// key, where its copy lands ("corvane-repos/<owner>/<name>" in the home
// folder), which folders never receive one, what happens when the landing
// folder exists, the half-made copies (".<name>.partial-<order>") and the
// choice of a working folder among the recorded ones. File-system work, no
// network. The naming itself (normalize_remote, parse_repository,
// origin_url, recorded_for) lives in repository/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/disk/repos/repos.h"
#include "headless/clone/repository/repository.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::clone {

inline constexpr std::string_view copies_folder = "corvane-repos";
inline constexpr std::size_t others_limit = 8;

// "owner/name": the key of the copies record, the copies in flight and the
// report.
[[nodiscard]] std::string key_of(const Repository& repository);
// Whether the remote names this repository.
[[nodiscard]] bool same_repository(std::string_view remote, const Repository& repository);
// home/corvane-repos/owner/name; no checks.
[[nodiscard]] std::filesystem::path dest(const std::filesystem::path& home, const Repository& repository);

// Creates the one folder when nothing is there, then checks it as the
// orders check folders: its canonical path, or "copy_failed", "app_data"
// or "outside_home".
[[nodiscard]] std::expected<std::filesystem::path, std::string_view> ensure_dir(
    const std::filesystem::path& folder, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& protected_folders);
// The data folder and the folder of the sign-in credentials file, or
// "unsafe_folder".
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string_view> protected_dirs(
    framework::App& app);

// The copy plan.
struct Fresh {
    std::filesystem::path partial;  // where git writes
    std::filesystem::path dest;     // where the copy goes when complete
    friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct Existing {
    std::filesystem::path folder;  // already holds the repository
    friend bool operator==(const Existing&, const Existing&) = default;
};
using Plan = std::variant<Fresh, Existing, std::string_view>;  // the last: a refusal word

[[nodiscard]] Plan plan(const std::filesystem::path& home, const std::vector<std::filesystem::path>& protected_folders,
                        const Repository& repository, std::uint64_t order);

// The folders ".<name>.partial-<digits>" in `parent`, in listing order.
[[nodiscard]] std::vector<std::filesystem::path> stale_partials(const std::filesystem::path& parent,
                                                                std::string_view name);
// Removes a partial folder with its contents; silent, and only a folder
// whose name begins "." and holds ".partial-".
void remove_partial(const std::filesystem::path& path);

// Whether a recorded folder may serve as the repository's copy: an existing
// folder that the orders' folder check accepts whose origin names it.
[[nodiscard]] bool holds(const std::filesystem::path& folder, const std::filesystem::path& home,
                         const std::vector<std::filesystem::path>& protected_folders, const Repository& repository);

struct FolderChoice {
    std::filesystem::path folder;  // as recorded
    bool own_copy = false;         // a copy of this program's for this sign-in
    std::vector<std::filesystem::path> others{};  // at most 8 more holding it
    friend bool operator==(const FolderChoice&, const FolderChoice&) = default;
};

// A working folder for the repository among the recorded ones, or
// "no_folder" (or the word of `protected_dirs`). Holds the folder record's
// lock while it looks.
[[nodiscard]] std::expected<FolderChoice, std::string_view> folder_for(framework::App& app,
                                                                      const Repository& repository,
                                                                      std::optional<std::uint64_t> workspace,
                                                                      bool by_present,
                                                                      const auth::AuthContext& context);

}  // namespace corvane::headless::clone
