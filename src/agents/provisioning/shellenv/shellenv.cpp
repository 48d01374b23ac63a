/*
 * Runs the user's login shell once to learn its environment, and builds from it the variables for
 * child processes. capture takes fallbacks from this process, run_capture runs the script made by
 * capture_script, and ShellEnv::parse reads the output back. A failure in either of the last two
 * steps leads to the degraded environment. The script and the parser share capture_vars, whose
 * order is the output format. forget_inherited_accounts changes this process's own environment,
 * which the shell inherits, so it must come before a capture that should not see those variables.
 */
#include "agents/provisioning/shellenv/shellenv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "agents/engines/descriptors/descriptors.h"
#include "log/log.h"
#include "programs/programs.h"
#include "rt/blocking_call.h"

extern char** environ;

namespace corvane::agents::shellenv {

namespace {

constexpr std::string_view log_target = "corvane::agents::shellenv";
constexpr std::string_view degraded_tail =
    "using the default PATH and the shared Rust build folder (any CARGO_TARGET_DIR your shell sets is not seen)";

std::atomic<bool> from_session_flag{false};

std::string valid_text(std::string_view bytes) {
    // An empty view may have no data at all, which GLib refuses.
    if (bytes.empty()) return {};
    // GLib replaces invalid bytes and returns a new string that the caller must free.
    gchar* made = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out{made};
    g_free(made);
    return out;
}

// Set, valid UTF-8 and not empty.
std::optional<std::string> own_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
    return std::string{value};
}

// Unset, empty and invalid UTF-8 all come back as an empty string, where own_var gives nullopt.
std::string own_var_or_empty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return {};
    return value;
}

// N separators give N + 1 fields, empty ones included: "a::b" gives "a", "" and "b", and an empty
// text gives one empty field. parse counts on this to keep values in their positions. The views
// point into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string home_local_bin(std::string_view home) { return fmt::format("{}/.local/bin", home); }

// "10s", or milliseconds for a shortened budget.
std::string short_duration(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// Owns the shell's process group: every exit path kills and reaps it, so
// nothing its start-up files started outlives the capture.
class ShellGroup {
public:
    // The pid must lead its own process group, because the destructor signals -pid. run_capture
    // arranges that with POSIX_SPAWN_SETPGROUP.
    explicit ShellGroup(pid_t pid) : pid_{pid} {}
    ShellGroup(const ShellGroup&) = delete;
    ShellGroup& operator=(const ShellGroup&) = delete;
    ~ShellGroup() {
        ::kill(-pid_, SIGKILL);
        // The kill comes first, so this wait cannot hang on a shell that is still running. After
        // mark_reaped only the kill is done, which still reaches group members the shell left
        // behind.
        if (!reaped_) {
            int status = 0;
            rt::note_blocking("waitpid");
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    void mark_reaped() { reaped_ = true; }

private:
    pid_t pid_;
    bool reaped_ = false;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_{fd} {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so the destructor does not close the same number again
        // after it may have been reused.
        fd_ = -1;
    }

private:
    int fd_;
};

// more also covers a wait in which nothing arrived, so it means only that the caller may try
// again.
enum class Read : std::uint8_t { more, ended, too_much };

// Reads what the pipe holds now, waiting at most `wait` for some.
Read read_some(int fd, std::string& out, std::chrono::milliseconds wait, std::size_t cap) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    // A timeout or an interrupted poll is not an end. A closed write end does wake poll, and the
    // read below then returns 0.
    if (polled <= 0) return Read::more;
    char buffer[16384];
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? Read::more : Read::ended;
    if (got == 0) return Read::ended;
    out.append(buffer, static_cast<std::size_t>(got));
    // The size is checked after the append, so the text may pass the cap by at most one buffer
    // before the caller is told. Exactly cap bytes are still accepted.
    return out.size() > cap ? Read::too_much : Read::more;
}

// The engines' variables come from their rows, so a new row's names reach
// its children without a second list to keep.
bool may_override(std::string_view name) {
    if (std::ranges::find(OVERRIDE_ALLOWED, name) != OVERRIDE_ALLOWED.end()) return true;
    return std::ranges::any_of(engines::all_specs(), [&](const engines::EngineSpec& engine) {
        const auto names = engine.variables();
        return std::ranges::find(names, name) != names.end();
    });
}

}  // namespace

// The position in this list is the only link between a value and its name: capture_script prints
// in this order and parse reads by index. Both call this function, so a new name reaches both at
// once.
std::vector<std::string_view> capture_vars() {
    std::vector<std::string_view> out{"PATH", "HOME", "USER", "SHELL", "LANG", "LC_ALL", "TMPDIR"};
    for (const auto& engine : engines::all_specs())
        if (engine.config_dir_env) out.push_back(*engine.config_dir_env);
    out.push_back("CARGO_TARGET_DIR");
    out.insert(out.end(), DESKTOP_VARS.begin(), DESKTOP_VARS.end());
    return out;
}

std::vector<std::filesystem::path> default_path(std::string_view home) {
    return {home_local_bin(home), "/opt/homebrew/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin",
            "/usr/bin",           "/bin",              "/snap/bin"};
}

std::optional<ShellEnv> ShellEnv::parse(std::string_view output, std::string_view home, std::string_view user,
                                        std::string_view shell) {
    const auto fields = split(output, '\0');
    // Start-up files may print text before the answer without a NUL after it, so the marker is
    // matched at the end of its field: a greeting and the marker then share one field and are
    // still found.
    const auto marker = std::ranges::find_if(fields, [](std::string_view field) {
        return valid_text(field).ends_with(begin_marker);
    });
    if (marker == fields.end()) return std::nullopt;
    // Counts the fields past the marker. With three names there must be at least four, the three
    // values and the end marker, and the fourth must start with that marker. The size test comes
    // first because it keeps the index in range.
    const auto after = static_cast<std::size_t>(fields.end() - marker) - 1;
    const auto names = capture_vars();
    if (after < names.size() + 1 ||
        !valid_text(*(marker + 1 + static_cast<std::ptrdiff_t>(names.size()))).starts_with(end_marker))
        return std::nullopt;

    std::map<std::string_view, std::string> captured;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto value = valid_text(*(marker + 1 + static_cast<std::ptrdiff_t>(i)));
        // The script prints an unset variable as an empty field, so empty and unset are the same
        // from here on and both take the fallback, where there is one.
        if (!value.empty()) captured.emplace(names[i], std::move(value));
    }
    const auto get = [&](std::string_view name) -> std::optional<std::string> {
        auto found = captured.find(name);
        if (found == captured.end()) return std::nullopt;
        return found->second;
    };

    const auto path_text = get("PATH");
    if (!path_text) return std::nullopt;
    ShellEnv env;
    // An empty PATH entry would mean the current folder, so it is dropped: "/usr/bin::/bin" gives
    // two entries. If nothing remains, the whole capture is rejected.
    for (auto entry : split(*path_text, ':'))
        if (!entry.empty()) env.path.emplace_back(entry);
    if (env.path.empty()) return std::nullopt;

    // Set before local_bin, which must be built from the home the shell reported and not from the
    // fallback.
    env.home = get("HOME").value_or(std::string{home});
    // Compared as paths, so a written trailing slash still counts as there.
    const std::filesystem::path local_bin{home_local_bin(env.home)};
    const auto same = [&](const std::filesystem::path& entry) {
        // Appending an empty component gives both sides a trailing slash, so /h/.local/bin and
        // /h/.local/bin/ compare equal.
        return (entry / "").lexically_normal() == (local_bin / "").lexically_normal();
    };
    // Added last, so it never shadows a program the shell's own PATH would find. default_path, by
    // contrast, puts it first.
    if (std::ranges::none_of(env.path, same)) env.path.push_back(local_bin);

    for (const auto& engine : engines::all_specs()) {
        if (!engine.config_dir_env) continue;
        if (auto value = get(*engine.config_dir_env)) env.accounts.emplace(std::string{*engine.config_dir_env}, *value);
    }
    env.user = get("USER").value_or(std::string{user});
    env.shell = get("SHELL").value_or(std::string{shell});
    env.lang = get("LANG");
    env.lc_all = get("LC_ALL");
    env.tmpdir = get("TMPDIR");
    env.target_dir = get("CARGO_TARGET_DIR");
    for (auto name : DESKTOP_VARS)
        if (auto value = get(name)) env.desktop.emplace_back(std::string{name}, *value);
    env.is_degraded = false;
    return env;
}

ShellEnv ShellEnv::degraded(std::string home, std::string user, std::string shell) {
    ShellEnv env;
    // Must run before home is moved from on the next line.
    env.path = default_path(home);
    env.home = std::move(home);
    env.user = std::move(user);
    env.shell = std::move(shell);
    env.is_degraded = true;
    return env;
}

std::string ShellEnv::path_string() const {
    std::string out;
    bool first = true;
    for (const auto& entry : path) {
        const auto& text = entry.native();
        // A colon inside an entry cannot be written in a PATH string, as it would read back as two
        // entries. One such entry makes the whole result empty.
        if (text.find(':') != std::string::npos) return {};
        if (!first) out += ':';
        first = false;
        out += text;
    }
    return valid_text(out);
}

std::optional<std::filesystem::path> ShellEnv::which(std::string_view program) const {
    return which_in(path_string(), program);
}

// Starts from an empty list, so a child gets only what is named here and nothing else from this
// process. Overrides come last and pass through may_override; other names are silently left out.
EnvList ShellEnv::child_env(const EnvList& overrides) const {
    EnvList out;
    out.emplace_back("PATH", path_string());
    out.emplace_back("HOME", home);
    out.emplace_back("USER", user);
    out.emplace_back("SHELL", shell);
    out.emplace_back("TERM", "dumb");
    out.emplace_back("NO_COLOR", "1");
    if (lang && !lang->empty()) out.emplace_back("LANG", *lang);
    if (lc_all && !lc_all->empty()) out.emplace_back("LC_ALL", *lc_all);
    if (tmpdir && !tmpdir->empty()) out.emplace_back("TMPDIR", *tmpdir);
    for (const auto& pair : accounts) out.push_back(pair);
    for (const auto& pair : desktop) out.push_back(pair);
    // Set in each child environment, from the shell's value or else a folder under home, so builds
    // started by different children share one target folder.
    out.emplace_back("CARGO_TARGET_DIR", target_dir && !target_dir->empty()
                                             ? *target_dir
                                             : fmt::format("{}/.cache/com.harbrook.redezidid/cargo-target", home));
    for (const auto& [name, value] : overrides) {
        if (!may_override(name)) continue;
        // The old entry is removed before the new one is added, so an overridden name appears
        // once. If the overrides repeat a name, the last one wins.
        std::erase_if(out, [&](const auto& pair) { return pair.first == name; });
        out.emplace_back(name, value);
    }
    return out;
}

Fallbacks own_fallbacks() {
    Fallbacks out{.home = own_var_or_empty("HOME"), .user = own_var_or_empty("USER"), .shell = "/bin/bash"};
    const std::string shell = own_var_or_empty("SHELL");
    // A SHELL made only of whitespace counts as unset and leaves /bin/bash in place.
    if (std::ranges::any_of(shell, [](char c) { return !g_ascii_isspace(c); })) out.shell = shell;
    return out;
}

// For PATH and HOME the middle part is "$PATH" "$HOME". printf reuses its format for each
// argument, so every value ends in a NUL, which no environment value can contain. The double
// quotes keep spaces intact and make an unset variable still print an empty field, without which
// later values would shift.
std::string capture_script() {
    std::string vars;
    for (auto name : capture_vars()) {
        if (!vars.empty()) vars += ' ';
        vars += fmt::format("\"${}\"", name);
    }
    return fmt::format("printf '%s\\0' {} {} {}", begin_marker, vars, end_marker);
}

std::expected<std::string, std::string> run_capture(const std::string& shell, const CaptureBudgets& budgets) {
    rt::note_blocking("login shell run");
    int pipe_ends[2];
    // Close-on-exec keeps both original ends out of the shell. Only the copy that dup2 puts on
    // stdout stays open there.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(std::string{"no stdout pipe"});
    Fd read_end{pipe_ends[0]};
    Fd write_end{pipe_ends[1]};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Reading from /dev/null gives end of file at once, so a start-up file that asks a question
    // does not wait for a person.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own group, so that the time limit stops everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string script = capture_script();
    // Login and interactive together, so that both kinds of start-up file are read. posix_spawn
    // does not write to these strings, but shell and script must stay alive through the call.
    std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-l"), const_cast<char*>("-i"),
                            const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno, so the result itself goes to
    // strerror.
    if (spawned != 0) return std::unexpected(fmt::format("spawn {}: {}", shell, std::strerror(spawned)));
    // Created as soon as there is a process, so every return below kills the group and reaps the
    // shell.
    ShellGroup group{pid};
    // While this process held a write end, the read end would never report end of file.
    write_end.reset();

    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const auto step = std::chrono::milliseconds(25);
    bool pipe_open = true;
    std::optional<int> status;
    // Each pass checks for exit, then the time limit, then reads for up to 25 ms. Reading while
    // the shell runs is needed because a full pipe would block its writes and it would never exit.
    while (!status) {
        int raw = 0;
        const pid_t waited = ::waitpid(pid, &raw, WNOHANG);
        if (waited < 0 && errno != EINTR) return std::unexpected(fmt::format("wait {}: {}", shell, std::strerror(errno)));
        if (waited == pid) {
            group.mark_reaped();
            status = raw;
            break;
        }
        if (std::chrono::steady_clock::now() - start > budgets.answer)
            return std::unexpected(fmt::format("{} did not answer within {}", shell, short_duration(budgets.answer)));
        // The shell can close stdout and keep running. Polling the closed pipe would return at
        // once and spin, so this sleeps for one step instead.
        if (!pipe_open) {
            ::poll(nullptr, 0, static_cast<int>(step.count()));
            continue;
        }
        switch (read_some(read_end.get(), output, step, budgets.max_output)) {
            case Read::more: break;
            case Read::ended: pipe_open = false; break;
            case Read::too_much: return std::unexpected(fmt::format("{} printed more than 1 MiB", shell));
        }
    }
    // Whatever the start-up files left running may keep the pipe open; the
    // answer was printed before the shell exited, so a short drain is enough.
    const auto exited = std::chrono::steady_clock::now();
    // Ends at end of file or when the drain budget is spent, whichever comes first, so a
    // background process holding the pipe cannot delay the answer for long.
    while (pipe_open && std::chrono::steady_clock::now() - exited < budgets.drain) {
        switch (read_some(read_end.get(), output, step, budgets.max_output)) {
            case Read::more: break;
            case Read::ended: pipe_open = false; break;
            case Read::too_much: return std::unexpected(fmt::format("{} printed more than 1 MiB", shell));
        }
    }
    const bool success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    // A failing exit status is ignored when something was printed, since the answer may still be
    // whole; parse decides by the markers. Only a failure with no output is reported here.
    if (!success && output.empty()) {
        const std::string code = WIFEXITED(*status) ? fmt::format("exit status: {}", WEXITSTATUS(*status))
                                                    : fmt::format("signal: {}", WTERMSIG(*status));
        return std::unexpected(fmt::format("{} exited with {}", shell, code));
    }
    return output;
}

ShellEnv capture_with(const Fallbacks& fallbacks, const CaptureBudgets& budgets) {
    auto output = run_capture(fallbacks.shell, budgets);
    if (output) {
        if (auto parsed = ShellEnv::parse(*output, fallbacks.home, fallbacks.user, fallbacks.shell)) return *parsed;
        log::warn(log_target, "agents: the login shell printed no environment; {}", degraded_tail);
    } else {
        log::warn(log_target, "agents: login shell capture failed ({}); {}", output.error(), degraded_tail);
    }
    // Both failures end here, so the caller gets an environment either way. The desktop variables
    // are read from this process, as there is no shell answer to take them from.
    auto env = ShellEnv::degraded(fallbacks.home, fallbacks.user, fallbacks.shell);
    for (auto name : DESKTOP_VARS)
        if (auto value = own_var(std::string{name}.c_str())) env.desktop.emplace_back(std::string{name}, *value);
    return env;
}

ShellEnv capture(const CaptureBudgets& budgets) { return capture_with(own_fallbacks(), budgets); }

std::optional<std::filesystem::path> which_in(std::string_view path_text, std::string_view program) {
    return programs::which_in(path_text, program);
}

// Acquire pairs with the release store in forget_inherited_accounts: a thread that sees true also
// sees the removals made before it.
bool from_session() { return from_session_flag.load(std::memory_order_acquire); }

// Takes the lookup as a function, so the choice of names does not itself touch the process
// environment. The result follows the order of the engine rows.
std::vector<std::string> inherited_account_keys(const std::function<bool(std::string_view)>& holds) {
    std::vector<std::string> out;
    for (const auto& engine : engines::all_specs())
        if (engine.config_dir_env && holds(*engine.config_dir_env)) out.emplace_back(*engine.config_dir_env);
    return out;
}

std::string forget_line(const std::vector<std::string>& names) {
    return fmt::format("agents: started from an agent session; dropped the inherited {}",
                       names.empty() ? std::string{"nothing"} : fmt::format("{}", fmt::join(names, ", ")));
}

std::vector<std::string> forget_inherited_accounts() {
    if (!own_var("REDEZIDID_WORK")) return {};
    // An agent's own account folder must not become this program's default.
    auto removed = inherited_account_keys([](std::string_view name) { return own_var(std::string{name}.c_str()).has_value(); });
    // unsetenv must not run while another thread reads the environment, so this belongs in
    // start-up, before such threads exist. The names were collected first, so the log line can
    // still list them.
    for (const auto& name : removed) ::unsetenv(name.c_str());
    from_session_flag.store(true, std::memory_order_release);
    log::info(log_target, "{}", forget_line(removed));
    return removed;
}

}  // namespace corvane::agents::shellenv
