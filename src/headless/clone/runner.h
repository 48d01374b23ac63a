#pragma once

// The copy runner: one working copy of a GitHub repository. It checks that
// `gh` is there, signed in and can read the repository, plans the landing
// folder, has git clone into a partial folder as the leader of its own
// process group under the sign-in fence, reads git's output within the time
// limit and moves the finished copy into place. Every program of a copy
// starts through one spawner that first checks the copy is still wanted;
// a sign-in change or the quit stops copies by killing their groups.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/disk/repos/repos.h"
#include "headless/clone/repository/repository.h"
#include "auth/state.h"
#include "headless/clone/output.h"
#include "headless/github.h"

namespace corvane::framework {
class App;
}

namespace corvane::headless::clone {

// Git may take this long for one copy, output and exit together.
inline constexpr std::chrono::seconds copy_limit{3600};
// The HTTPS origin of the GitHub host: the clone URL's and the credential
// helper's.
inline constexpr std::string_view github_origin = "https://github.com";
static_assert(github_origin.substr(8) == github::host);

struct Copied {
    std::filesystem::path folder;
    bool reused = false;  // the destination already held the repository
    friend bool operator==(const Copied&, const Copied&) = default;
};
// The copy, or one failure word.
using CopyOutcome = std::expected<Copied, std::string_view>;

// Whether the copy is still wanted, under the fence (awaited): nothing, or
// why not.
using Confirm = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

struct Copier {
    github::Env env;  // the git child's whole environment
    std::filesystem::path home;
    std::vector<std::filesystem::path> protected_folders;
    std::optional<std::filesystem::path> git{};
    std::chrono::nanoseconds limit = copy_limit;
    github::Gh gh;
    github::Spawner spawner;
    bool headless = false;

    [[nodiscard]] boost::asio::awaitable<CopyOutcome> copy(Repository repository, std::uint64_t order,
                                                           ProgressReport report, Confirm confirm) const;
};

// git's arguments before the URL: clone, the GitHub origin's credential
// helpers cleared and then `helper` alone, a blob-less clone without
// submodules, progress, "--".
[[nodiscard]] std::vector<std::string> clone_args(std::string_view helper);
// `base` with GIT_TERMINAL_PROMPT=0, GIT_LFS_SKIP_SMUDGE=1 and
// GCM_INTERACTIVE=never appended.
[[nodiscard]] github::Env git_env(github::Env base);
// https://github.com/owner/name.git
[[nodiscard]] std::string clone_url(const Repository& repository);

// The spawner of one copy: under the fence for the order's sign-in, starts
// the command only while the record of `key` belongs to `order` ("copy_cancelled"
// otherwise) and keeps the child's group in it.
[[nodiscard]] github::Spawner copy_spawner(framework::App& app, std::string key, std::uint64_t order,
                                           auth::AuthContext context);
// The confirm step of one copy: the same fence and record check.
[[nodiscard]] Confirm copy_confirm(framework::App& app, std::string key, std::uint64_t order,
                                   auth::AuthContext context);

// One copy, assembled from the agent side's login shell, home folder and
// headless flag; progress goes to the record and asks for an early beat.
[[nodiscard]] boost::asio::awaitable<CopyOutcome> run(framework::App& app, std::uint64_t order,
                                                      Repository repository, auth::AuthContext context);

// After every replacement of the session: copies of another sign-in (all
// when signed out or without a user id) are stopped; a refresh keeps the
// rest.
void on_auth_changed(framework::App& app);

}  // namespace corvane::headless::clone
