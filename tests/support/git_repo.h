#pragma once

// Real git repositories in a temporary folder. git runs as a child with a
// controlled environment: no global or system configuration, no GIT_*
// variables from the test runner, a HOME of its own, C locale messages and
// never a credential prompt, so results do not depend on the machine.
//
// git failures throw std::runtime_error with git's own message, except from
// git(), which hands the result back for tests that expect a failure.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.h"
#include "support/core.h"

namespace corvane::support {

class GitRepo {
public:
    // `git init -b main` in <temp>/repo with user.name and user.email set in
    // the repository's own configuration.
    GitRepo();

    // The work tree of the main checkout.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The temporary folder holding the repository, its worktrees and remotes.
    [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

    // The environment git runs with here; code under test that runs git
    // itself can be given the same one.
    [[nodiscard]] const ChildEnvironment& environment() const { return environment_; }

    // Runs git with `args` in `dir` (the main work tree by default).
    [[nodiscard]] RunResult git(const std::vector<std::string>& args) const;
    [[nodiscard]] RunResult git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) const;
    // As git_in, throwing when git fails; answers stdout with its final
    // newline removed.
    std::string must(const std::filesystem::path& dir, const std::vector<std::string>& args) const;

    // Writes `files` (paths relative to `dir`), stages everything and commits;
    // answers the new commit's id. An empty map makes an empty commit.
    std::string commit(std::string_view message, const std::map<std::string, std::string>& files = {});
    std::string commit_in(const std::filesystem::path& dir, std::string_view message,
                          const std::map<std::string, std::string>& files = {});

    // Creates `branch` at HEAD without switching to it.
    void branch(const std::string& branch);
    // `git worktree add -b <branch> <root>/worktrees/<name>`; answers its path.
    std::filesystem::path add_worktree(const std::string& name, const std::string& branch);

    // A bare repository at <root>/<name>.git holding main, added as remote
    // `name` with main's upstream set; answers its path.
    std::filesystem::path add_bare_remote(const std::string& name = "origin");
    // Clones `source` (a path or file URL) into <root>/<name>; answers its path.
    std::filesystem::path clone(const std::string& source, const std::string& name);

private:
    TempDir root_{"corvane-git"};
    std::filesystem::path path_;
    ChildEnvironment environment_;
};

}  // namespace corvane::support
