#pragma once

// Repository copies with real parts: real git clones a bare repository that
// the temporary HOME's .gitconfig puts in the GitHub origin's place, a
// scripted `gh` and git wrappers on the login PATH, the real sign-in state
// and the agent side's state in a temporary data folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "headless/clone/runner.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_entry.h"

namespace corvane::agents::shellenv {
struct ShellEnv;
}
namespace corvane::support {
class GitRepo;
class LogCapture;
}  // namespace corvane::support

namespace corvane::headless::clone {

inline const Repository repo_r{.owner = "o", .name = "r"};
inline const Repository repo_s{.owner = "o", .name = "s"};

inline constexpr std::string_view gh_script = R"SH(PATH=/usr/bin:/bin
echo "gh $*" >> "$HOME/gh.log"
case "$1" in
  --version) echo "gh version 2.40.0 (2024-01-01)"; exit 0 ;;
  auth) if [ -f "$HOME/setup-fails" ]; then exit 1; fi; exit 0 ;;
  api)
    if [ "$4" = user ]; then
      if [ -f "$HOME/signed-out" ]; then echo "To get started with GitHub CLI, please run:  gh auth login" >&2; exit 4; fi
      echo octocat; exit 0
    fi
    if [ -f "$HOME/access-err" ]; then cat "$HOME/access-err" >&2; exit 1; fi
    if [ -f "$HOME/access-out" ]; then cat "$HOME/access-out"; exit 0; fi
    echo "${4#repos/}"; exit 0 ;;
esac
exit 2
)SH";

// Notes each run, then is git.
inline constexpr std::string_view git_script = R"SH(echo "git $*" >> "$HOME/git.log"
exec /usr/bin/git "$@"
)SH";

// Makes the partial folder, reports 10 % and waits for "git-go" (which may
// never come), then is git.
inline constexpr std::string_view waiting_git_script = R"SH(PATH=/usr/bin:/bin
echo $$ >> "$HOME/git.pids"
for last; do :; done
mkdir -p "$last"
echo "Receiving objects:  10% (1/10)" >&2
while [ ! -f "$HOME/git-go" ]; do sleep 0.05; done
exec /usr/bin/git "$@"
)SH";

class Copies : public ::testing::Test {
protected:
    Copies();
    ~Copies() override;

    void SetUp() override;
    void build(bool headless);
    void TearDown() override;

    [[nodiscard]] agents::shellenv::ShellEnv shell() const;

    auth::AuthState& auth();
    auth::AuthContext context();
    rt::Runtime& runtime();
    std::filesystem::path landing(const Repository& repository);

    // What `begin` puts in the table before a copy runs.
    void insert(const Repository& repository, std::uint64_t order);
    void remove(std::uint64_t order);
    std::future<CopyOutcome> start_copy(const Repository& repository, std::uint64_t order);
    CopyOutcome copy_now(const Repository& repository = repo_r, std::uint64_t order = 5);
    // The runner as `run` assembles it, with another limit or flag.
    Copier copier(const Repository& repository, std::uint64_t order, std::chrono::nanoseconds limit, bool headless,
                  std::vector<std::string> login_path);
    CopyOutcome copy_with(const Copier& runner, const Repository& repository, std::uint64_t order);

    [[nodiscard]] std::vector<pid_t> git_pids() const;
    [[nodiscard]] bool git_ran() const;
    static bool group_gone(pid_t group);
    [[nodiscard]] std::vector<std::filesystem::path> partials(const Repository& repository) const;

    support::TempDir config_home;
    support::TempDir data;
    support::TempDir root;
    std::filesystem::path home = root / "home";
    std::filesystem::path bin = root / "bin";
    std::vector<std::string> path{bin.string()};
    std::vector<std::unique_ptr<support::GitRepo>> sources;
    std::string gitconfig;
    support::FakePlatform platform;
    support::CallLog refusals;
    support::LogCapture& logs;
    std::unique_ptr<framework::App> app;
    rt::ManualClock clock;
};

}  // namespace corvane::headless::clone
