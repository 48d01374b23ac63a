#include "agents/engines/claude_wrapper/claude_wrapper.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "agents/engines/adapters/adapters.h"
#include "durable/durable.h"
#include "log/log.h"
#include "rt/random_id.h"
#include "text/utf8.h"

namespace corvane::agents::claude_wrapper {

namespace {

constexpr std::string_view target = "corvane::agents::claude_wrapper";
constexpr mode_t private_mode = 0700;

constexpr std::string_view script_head =
    "#!/bin/sh\n"
    "# My Corvane's wrapper in front of the Claude Code it runs (#6592). The app\n"
    "# writes this file and rewrites it whenever it differs: do not edit it.\n"
    "#\n"
    "# `auth status` runs while this script holds Claude Code's own token-refresh\n"
    "# lock, so a status check cannot start a token refresh. Claude Code 2.1.288\n"
    "# sends one from `auth status` and exits before it stores the answer, and a\n"
    "# refresh token is single-use: the stored login is then dead. Every other\n"
    "# command is handed to Claude Code untouched (exec: same process, same\n"
    "# stdio, same signals).\n"
    "real=";
constexpr std::string_view script_tail =
    "\n"
    "if [ \"x$1\" = xauth ] && [ \"x$2\" = xstatus ]; then\n"
    "  lock=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/.oauth_refresh.lock\"\n"
    "  held=\n"
    "  if /bin/mkdir \"$lock\" 2>/dev/null; then\n"
    "    held=1\n"
    "  elif [ -n \"$(/usr/bin/find \"$lock\" -maxdepth 0 -mmin +1 2>/dev/null)\" ]; then\n"
    "    # More than a minute old: left behind by a wrapper that was killed.\n"
    "    /bin/rmdir \"$lock\" 2>/dev/null\n"
    "    /bin/mkdir \"$lock\" 2>/dev/null && held=1\n"
    "  fi\n"
    "  if [ -n \"$held\" ]; then\n"
    "    trap '/bin/rmdir \"$lock\" 2>/dev/null; exit 129' HUP\n"
    "    trap '/bin/rmdir \"$lock\" 2>/dev/null; exit 130' INT\n"
    "    trap '/bin/rmdir \"$lock\" 2>/dev/null; exit 143' TERM\n"
    "    \"$real\" \"$@\"\n"
    "    rc=$?\n"
    "    trap - HUP INT TERM\n"
    "    /bin/rmdir \"$lock\" 2>/dev/null\n"
    "    exit \"$rc\"\n"
    "  fi\n"
    "  # A fresh lock is a refresh in flight elsewhere: this command's own\n"
    "  # refresh is locked out by it already.\n"
    "fi\n"
    "exec \"$real\" \"$@\"\n";

// The last logged failure word; none while the last outcome was success.
struct Last {
    std::mutex mutex;
    std::optional<std::string_view> word;  // guarded by mutex
};
Last& last() {
    static Last state;
    return state;
}

std::optional<mode_t> permission_bits(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_mode & 0777;
}

std::string fresh_temp_name() { return ".claude." + rt::random_hex() + ".tmp"; }

EnsureError io_error(int error_number) {
    return EnsureError{Failure::io, std::generic_category().message(error_number)};
}

}  // namespace

std::string text(std::string_view real) {
    std::string quoted = "'";
    for (char c : real) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    std::string out{script_head};
    out += quoted;
    out += script_tail;
    return out;
}

std::string_view word(Failure failure) {
    switch (failure) {
        case Failure::missing: return "missing";
        case Failure::path: return "path";
        case Failure::io: return "io";
    }
    return "io";
}

std::filesystem::path wrapper_path(const std::filesystem::path& adapter_dir) {
    return adapter_dir / "claude-wrapper" / "claude";
}

std::expected<std::filesystem::path, EnsureError> ensure(const std::filesystem::path& adapter_dir,
                                                         durable::FileOps& ops) {
    const auto wrapper = wrapper_path(adapter_dir);
    const auto folder = wrapper.parent_path();
    const auto real = engines::bundled_claude(adapter_dir);
    std::error_code error;
    if (!std::filesystem::is_regular_file(real, error)) {
        // A wrapper in front of nothing would make program() choose it.
        ops.unlink(wrapper);
        return std::unexpected(EnsureError{Failure::missing, {}});
    }
    if (!text::valid_utf8(real.native())) return std::unexpected(EnsureError{Failure::path, {}});
    const auto content = text(real.native());

    if (auto current = durable::read(wrapper, ops); current && *current == content &&
                                                     permission_bits(wrapper) == private_mode &&
                                                     permission_bits(folder) == private_mode)
        return wrapper;

    if (ops.create_directories(folder) != 0) return std::unexpected(io_error(errno));
    if (::chmod(folder.c_str(), private_mode) != 0) return std::unexpected(io_error(errno));
    const durable::ExactWrite how{.mode = private_mode, .temporary = folder / fresh_temp_name()};
    if (auto written = durable::write_atomic(wrapper, content, how, ops); !written)
        return std::unexpected(EnsureError{Failure::io, written.error().text});
    return wrapper;
}

void prepare(const std::filesystem::path& adapter_dir, durable::FileOps& ops) {
    const auto outcome = ensure(adapter_dir, ops);
    const std::optional<std::string_view> now =
        outcome ? std::nullopt : std::optional<std::string_view>{word(outcome.error().failure)};
    {
        std::lock_guard lock{last().mutex};
        if (last().word == now) return;
        last().word = now;
    }
    // Logged after the lock is let go: a change is logged by the caller
    // that made it.
    if (outcome) {
        log::info(target, "agents: Claude's wrapper is in place");
        return;
    }
    switch (outcome.error().failure) {
        case Failure::missing:
            log::warn(target, "agents: the installed Claude adapter carries no Claude Code for this computer");
            break;
        case Failure::path:
            log::warn(target, "agents: Claude's wrapper was not written: the bundled binary's path is not UTF-8");
            break;
        case Failure::io:
            log::warn(target, "agents: Claude's wrapper could not be written ({}); Claude Code runs without it",
                      outcome.error().io_text);
            break;
    }
}

std::filesystem::path program(const std::filesystem::path& adapter_dir) {
    const auto wrapper = wrapper_path(adapter_dir);
    std::error_code error;
    if (std::filesystem::is_regular_file(wrapper, error)) return wrapper;
    return engines::bundled_claude(adapter_dir);
}

}  // namespace corvane::agents::claude_wrapper
