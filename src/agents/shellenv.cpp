/*
 * Builds the environment that engine processes are started with and finds programs on a search
 * path. capture takes only HOME, USER and SHELL from this process and joins them with the default
 * PATH; the result is marked degraded. child_env then turns it into the list for one child,
 * letting in extra variables only if the engine descriptors name them or they are TERM or BROWSER.
 * The folder list `path` is the source of PATH throughout.
 */
#include "agents/shellenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/engines/descriptors.h"

namespace corvane::agents::shellenv {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string{} : std::string{value};
}

// Empty parts are dropped: "/bin::/usr/bin:" gives two folders. By convention an empty part means
// the current folder, so which_in does not search there on its account.
std::vector<std::string> split_path(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(':', start);
        const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) out.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The variables the engine descriptors name: config folders, CLI paths and
// the fixed engine variables; and the terminal and browser choice of the
// sign-ins that run in a terminal.
bool is_engine_variable(std::string_view name) {
    if (name == "TERM" || name == "BROWSER") return true;
    for (const auto& engine : engines::all_specs()) {
        if (engine.config_dir_env == name || engine.cli_path_env == name) return true;
        for (const auto& pair : engine.extra_env)
            if (pair.name == name) return true;
    }
    return false;
}

}  // namespace

ShellEnv ShellEnv::make_degraded(std::string home, std::string user, std::string shell) {
    ShellEnv env;
    // TODO(engine CLI provisioning): the shared build-output folder joins
    // the default PATH here.
    env.path = split_path(default_path);
    env.degraded = true;
    env.vars["HOME"] = home;
    env.vars["PATH"] = env.path_string();
    if (!user.empty()) env.vars["USER"] = std::move(user);
    env.vars["SHELL"] = std::move(shell);
    // Moved last, since HOME above still needed a copy of it.
    env.home = std::move(home);
    return env;
}

std::string ShellEnv::path_string() const {
    std::string out;
    for (const auto& folder : path) {
        if (!out.empty()) out += ':';
        out += folder;
    }
    return out;
}

std::optional<std::string> ShellEnv::var(std::string_view name) const {
    auto found = vars.find(std::string{name});
    if (found == vars.end()) return std::nullopt;
    return found->second;
}

std::vector<std::pair<std::string, std::string>> ShellEnv::child_env(
    const std::vector<std::pair<std::string, std::string>>& extra) const {
    std::map<std::string, std::string> merged = vars;
    // Rebuilt from the folder list, so a differing PATH among the variables does not reach the
    // child.
    merged["PATH"] = path_string();
    for (const auto& [name, value] : extra)
        if (is_engine_variable(name)) merged[name] = value;
    return {merged.begin(), merged.end()};
}

ShellEnv capture() {
    return ShellEnv::make_degraded(env_or_empty("HOME"), env_or_empty("USER"),
                                   env_or_empty("SHELL").empty() ? "/bin/sh" : env_or_empty("SHELL"));
}

std::optional<std::string> which_in(std::string_view path_text, std::string_view program) {
    // A name with a slash is a path of its own and would lead outside the listed folders.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& folder : split_path(path_text)) {
        const std::string candidate = folder + "/" + std::string{program};
        struct stat info{};
        // stat follows links, so a link to a program counts. Any one execute bit is enough, even
        // if it is not this user's.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0)
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> forget_inherited_accounts() {
    std::vector<std::string> removed;
    // Without this variable the process keeps its environment unchanged and the returned list is
    // empty.
    if (std::getenv("REDEZIDID_WORK") == nullptr) return removed;
    // An agent's own account folder must not become this program's default.
    for (const auto& engine : engines::all_specs()) {
        if (!engine.config_dir_env) continue;
        const std::string name{*engine.config_dir_env};
        if (std::getenv(name.c_str()) == nullptr) continue;
        ::unsetenv(name.c_str());
        removed.push_back(name);
    }
    return removed;
}

}  // namespace corvane::agents::shellenv
