/*
 * Runs real git commands as child processes to build repositories, worktrees, bare remotes and
 * clones under one temporary folder. The constructor prepares the environment first, since each
 * later command is started with a copy of it. Commands go through git_in; must sits on top of it
 * and turns a failed exit into an exception, so the building steps stop at the first error.
 * Worktrees and remotes start from existing history, so a commit has to come before them.
 */
#include "support/git_repo.h"

#include <stdexcept>

namespace corvane::support {

namespace {

constexpr std::chrono::seconds git_limit{60};
constexpr const char* user_name = "Corvane Test";
constexpr const char* user_email = "test@corvane.invalid";

// Strips line ends from the back only, so "feature\nmain\n" becomes "feature\nmain" and multi-line
// output keeps its inner breaks.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

GitRepo::GitRepo() {
    const auto home = root_ / "home";
    std::filesystem::create_directories(home);
    // Inherited GIT_ variables are dropped before the fixture's own are set; the other way round,
    // the removal would take GIT_CONFIG_GLOBAL and its siblings too.
    environment_ = ChildEnvironment::inherited()
                       .remove_prefixed("GIT_")
                       .set("GIT_CONFIG_GLOBAL", "/dev/null")
                       .set("GIT_CONFIG_NOSYSTEM", "1")
                       .set("GIT_TERMINAL_PROMPT", "0")
                       .set("GIT_EDITOR", "true")
                       .set("HOME", home.string())
                       .set("XDG_CONFIG_HOME", (home / ".config").string())
                       .set("LC_ALL", "C")
                       .set("LANGUAGE", "C");
    path_ = root_ / "repo";
    // The folder must exist before the first command, which uses it as its working directory.
    std::filesystem::create_directories(path_);
    must(path_, {"init", "-q", "-b", "main"});
    must(path_, {"config", "user.name", user_name});
    must(path_, {"config", "user.email", user_email});
}

RunResult GitRepo::git(const std::vector<std::string>& args) const { return git_in(path_, args); }

RunResult GitRepo::git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(ChildOptions{.argv = std::move(argv), .environment = environment_, .working_dir = dir}, {}, git_limit);
}

std::string GitRepo::must(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    auto result = git_in(dir, args);
    if (!result.ok()) {
        std::string command = "git";
        for (const auto& arg : args) command += " " + arg;
        throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
    }
    return trimmed(std::move(result.out));
}

std::string GitRepo::commit(std::string_view message, const std::map<std::string, std::string>& files) {
    return commit_in(path_, message, files);
}

std::string GitRepo::commit_in(const std::filesystem::path& dir, std::string_view message,
                               const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) write_file(dir / name, content);
    // Stages the whole tree, so earlier uncommitted edits and deletions in dir enter the commit as
    // well as the given files.
    must(dir, {"add", "-A"});
    must(dir, {"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return must(dir, {"rev-parse", "HEAD"});
}

void GitRepo::branch(const std::string& branch) { must(path_, {"branch", branch}); }

std::filesystem::path GitRepo::add_worktree(const std::string& name, const std::string& branch) {
    const auto where = root_ / "worktrees" / name;
    // Only the parent is made here; git creates the last folder itself.
    std::filesystem::create_directories(where.parent_path());
    // Creates the branch at the main checkout's HEAD, so a branch name already in use makes this
    // throw.
    must(path_, {"worktree", "add", "-q", "-b", branch, where.string()});
    return where;
}

std::filesystem::path GitRepo::add_bare_remote(const std::string& name) {
    const auto where = root_ / (name + ".git");
    must(root_.path(), {"init", "-q", "--bare", "-b", "main", where.string()});
    must(path_, {"remote", "add", name, where.string()});
    // Needs a commit on main: with none there is no ref to push, and this throws.
    must(path_, {"push", "-q", "-u", name, "main"});
    return where;
}

std::filesystem::path GitRepo::clone(const std::string& source, const std::string& name) {
    const auto where = root_ / name;
    must(root_.path(), {"clone", "-q", source, where.string()});
    // A clone has no identity of its own, and the global config is off.
    must(where, {"config", "user.name", user_name});
    must(where, {"config", "user.email", user_email});
    return where;
}

}  // namespace corvane::support
