/*
 * Captures the login-shell environment once and hands out copies: shellenv_init_ lets one caller
 * run the capture while others wait, and shellenv_mutex_ guards only the short reads and writes of
 * the stored value.
 */
#include "agents/provisioning/shellenv/login_shell.h"

#include <cstdlib>
#include <utility>

#include "rt/spawn.h"

namespace corvane::agents::shellenv {

LoginShell::LoginShell(rt::Runtime* runtime, std::filesystem::path home, std::function<ShellEnv()> capture)
    : runtime_{runtime}, home_{std::move(home)}, capture_{std::move(capture)} {
    if (!capture_) capture_ = [] { return shellenv::capture(); };
}

boost::asio::awaitable<ShellEnv> LoginShell::shellenv() {
    {
        std::lock_guard lock{shellenv_mutex_};
        if (shellenv_) co_return *shellenv_;
    }
    auto right = co_await shellenv_init_.lock();
    {
        // A caller that waited for the lock usually finds the value stored by the one before it;
        // without this second look, each waiter would run the shell again.
        std::lock_guard lock{shellenv_mutex_};
        if (shellenv_) co_return *shellenv_;
    }
    std::optional<ShellEnv> captured;
    try {
        captured = co_await rt::blocking(*runtime_, capture_);
    } catch (...) {
        // A capture that died still answers: the fallback, once for the run.
        const char* user = std::getenv("USER");
        captured = ShellEnv::degraded(home_.string(), user == nullptr ? "" : user, "/bin/zsh");
    }
    {
        std::lock_guard lock{shellenv_mutex_};
        shellenv_ = *captured;
    }
    co_return *captured;
}

}  // namespace corvane::agents::shellenv
