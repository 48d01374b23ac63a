#pragma once

// The login-shell environment of the run, which start-up registers beside
// the agents state and every command-line child is built from.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/provisioning/shellenv/shellenv.h"
#include "rt/mutex.h"

namespace corvane::rt {
class Runtime;
}

namespace corvane::agents::shellenv {

class LoginShell {
public:
    // `runtime` runs the capture and outlives the state; `home` is the
    // person's home folder of the degraded fallback. `capture` is blocking;
    // none is `shellenv::capture`.
    LoginShell(rt::Runtime* runtime, std::filesystem::path home, std::function<ShellEnv()> capture);
    LoginShell(const LoginShell&) = delete;
    LoginShell& operator=(const LoginShell&) = delete;

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    // A copy of the login-shell environment, captured on first use by one
    // caller while later callers wait; a failed capture gives the degraded
    // fallback, and nothing tries again.
    [[nodiscard]] boost::asio::awaitable<ShellEnv> shellenv();

private:
    rt::Runtime* runtime_;
    const std::filesystem::path home_;
    std::function<ShellEnv()> capture_;

    std::mutex shellenv_mutex_;
    std::optional<ShellEnv> shellenv_;  // guarded by shellenv_mutex_
    rt::AsyncMutex shellenv_init_;
};

}  // namespace corvane::agents::shellenv
