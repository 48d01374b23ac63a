#pragma once

// Direct runs: every Google tool call outside an agent session runs in a
// fresh process of the extension for one account, started for the run and
// killed after it, under the account's direct lock. The caller's body gets
// the run's MCP client after the handshake; the run does everything around
// it. A run that is dropped before its end kills its child's group and
// frees the lock (both are held in guards).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/google/extension.h"
#include "agents/google/mcp.h"

namespace corvane::framework {
class App;
}

namespace corvane::rt {
class AsyncMutex;
class Clock;
}

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::agents::google {

// How long a finished run's child has to exit before its group is killed.
inline constexpr std::chrono::seconds exit_wait{3};

using ForgetWatch = std::function<void(const std::filesystem::path& data_dir, std::string_view local)>;

// What the helper takes of the program beyond the app: the agent side's
// data folder and login shell, the version a handshake announces, where the
// extension comes from and the budgets. Setup registers it beside the
// agents state; tests shorten the budgets through it.
struct Host {
    std::filesystem::path data_dir{};
    std::function<boost::asio::awaitable<shellenv::ShellEnv>()> shellenv{};
    std::string version{};
    Release release = pinned_release();
    rt::Clock* clock = nullptr;  // the computer's clock when null; outlives the host
    std::chrono::nanoseconds handshake_budget = handshake_deadline;
    std::chrono::nanoseconds exit_budget = exit_wait;
    std::chrono::nanoseconds sign_in_budget = sign_in_deadline;
    std::chrono::nanoseconds calendar_budget = calendar_deadline;
    // Removes what the mail watch keeps of an account beside its record;
    // setup fills it in. A disconnection calls it.
    ForgetWatch forget_watch{};
};

// The account's direct lock: the same object for the same name for the
// life of the process. Connections and disconnections take it too.
[[nodiscard]] std::shared_ptr<rt::AsyncMutex> direct_lock(const std::string& local);

// A connection under way: the sign-in it was ordered under, and whether a
// disconnection of that person has since asked to drop it.
struct Connecting {
    std::string origin;
    std::uint64_t owner = 0;
    bool cancelled = false;
};

// The names whose connection is under way; the map is made by the first
// connection.
struct InFlight {
    std::mutex mutex;
    std::optional<std::map<std::string, Connecting, std::less<>>> names;  // guarded by mutex
};
[[nodiscard]] InFlight& in_flight();
// The name is no longer under way.
void release(std::string_view local);

// A run of the extension: its child, leading its own group, and the MCP
// client on its pipes.
struct HelperRun {
    process::OwnedChild child;
    std::optional<Mcp> mcp;
};
// None when the child could not be started with both pipes; its group is
// gone then.
[[nodiscard]] std::optional<HelperRun> start_helper(process::Command& command, rt::Clock& clock);
// The child's last moments: `wait` for it to exit, then its group is killed.
[[nodiscard]] boost::asio::awaitable<void> end_helper(process::OwnedChild& child, std::chrono::nanoseconds wait,
                                                      rt::Clock& clock);

using DirectBody = std::function<boost::asio::awaitable<void>(Mcp&)>;

// The run with a body that keeps its own result; a failure word when the
// body did not run to its end.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> direct_run(framework::App& app,
                                                                                  std::string local,
                                                                                  std::string origin,
                                                                                  std::uint64_t owner,
                                                                                  std::string switches,
                                                                                  DirectBody body);

// `body(Mcp&)` is an awaitable of the caller's result, called at most once.
template <typename Body>
[[nodiscard]] auto direct_call(framework::App& app, std::string local, std::string origin, std::uint64_t owner,
                               std::string switches, Body body)
    -> boost::asio::awaitable<std::expected<typename std::invoke_result_t<Body&, Mcp&>::value_type, std::string>> {
    using T = typename std::invoke_result_t<Body&, Mcp&>::value_type;
    std::optional<T> result;
    DirectBody erased = [&result, &body](Mcp& mcp) -> boost::asio::awaitable<void> {
        result.emplace(co_await body(mcp));
    };
    auto ran = co_await direct_run(app, std::move(local), std::move(origin), owner, std::move(switches),
                                   std::move(erased));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::move(*result);
}

}  // namespace corvane::agents::google
