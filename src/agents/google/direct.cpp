/*
 * Starts the extension as a helper process for one body of calls and ends it again, with one such
 * run for an account at a time. `direct_run` takes the account's lock, checks the owner, prepares
 * the direct copy and runs handshake and body before the lock is released. The lock comes from a
 * process-wide table, and connections and disconnections take the same one. The set of connections
 * under way lives here too.
 */
#include "agents/google/direct.h"

#include <map>

#include "agents/google/keys.h"
#include "agents/google/names/names.h"
#include "agents/google/prepare.h"
#include "agents/google/states.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::google {

namespace {

namespace asio = boost::asio;

// `mutex` guards only the table, not the accounts. Entries are added by `direct_lock` and not
// taken out, so a name keeps the same lock for the life of the process.
struct DirectLocks {
    std::mutex mutex;
    std::optional<std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>>> locks;  // guarded by mutex
};

DirectLocks& direct_locks() {
    static DirectLocks value;
    return value;
}

rt::Clock& system_clock() {
    static rt::SystemClock clock;
    return clock;
}

}  // namespace

// The command must pipe both input and output. None covers a failed spawn as well as a missing
// pipe, and in the second case the child already runs and is killed before returning.
std::optional<HelperRun> start_helper(process::Command& command, rt::Clock& clock) {
    auto spawned = process::platform::spawn(command);
    if (!spawned) return std::nullopt;
    auto child = std::move(*spawned);
    auto output = child.take_stdout();
    auto input = child.take_stdin();
    if (!output || !input) {
        static_cast<void>(child.tree().terminate());
        static_cast<void>(child.kill());
        return std::nullopt;
    }
    // The pipes were taken out above, before the child is moved into the run. The clock is handed
    // on as a reference and has to outlive the run.
    HelperRun run{.child = std::move(child), .mcp = std::nullopt};
    run.mcp.emplace(std::move(*output), std::move(*input), clock);
    return run;
}

// After the body or a failed handshake: with the input closed, a helper that
// keeps to its protocol exits; one that does not is killed with its group
// once the wait is over.
asio::awaitable<void> end_helper(process::OwnedChild& child, std::chrono::nanoseconds wait, rt::Clock& clock) {
    static_cast<void>(co_await child.wait_bounded(wait, clock));
    // Done even when the child has exited in time, since processes it started may still be left in
    // its group.
    static_cast<void>(child.tree().terminate());
    static_cast<void>(child.kill());
}

// Gives the lock without taking it: the table's mutex is held for the lookup only, and the caller
// waits on the returned lock after it is free.
std::shared_ptr<rt::AsyncMutex> direct_lock(const std::string& local) {
    auto& table = direct_locks();
    std::lock_guard lock{table.mutex};
    if (!table.locks) table.locks.emplace();
    auto& entry = (*table.locks)[local];
    // `operator[]` puts a null pointer in for a new name, which is filled here under the same
    // mutex, so two first callers get one lock.
    if (!entry) entry = std::make_shared<rt::AsyncMutex>();
    return entry;
}

InFlight& in_flight() {
    static InFlight value;
    return value;
}

// Erases the cancelled mark together with the name. A name that is not in the set is no error.
void release(std::string_view local) {
    auto& set = in_flight();
    std::lock_guard lock{set.mutex};
    if (!set.names) return;
    if (const auto it = set.names->find(local); it != set.names->end()) set.names->erase(it);
}

asio::awaitable<std::expected<void, std::string>> direct_run(framework::App& app, std::string local,
                                                             std::string origin, std::uint64_t owner,
                                                             std::string switches, DirectBody body) {
    // Checked before `direct_lock`, which would otherwise keep an entry for a name that can be no
    // account.
    if (!valid_local(local)) co_return std::unexpected(std::string{"bad_args"});
    const auto* host = app.try_state<Host>();
    if (host == nullptr) co_return std::unexpected(std::string{"call_failed"});
    const auto data_dir = host->data_dir;
    auto& clock = host->clock != nullptr ? *host->clock : system_clock();

    auto& runtime = app.state<rt::Runtime>();
    const auto lock = direct_lock(local);
    // Held until the coroutine ends, past `end_helper`, so the account's folder is not removed
    // under a running helper.
    auto held = co_await lock->lock();
    // The record's reads and writes hold its lock across file work: the pool's.
    const bool owned = co_await rt::blocking(runtime, [&] { return owned_here(data_dir, local, origin, owner); });
    if (!owned) co_return std::unexpected(std::string{"not_owner"});

    auto prepared = co_await rt::blocking(runtime, [&]() -> std::expected<std::filesystem::path, std::string> {
        // An exception from the keychain or the preparation becomes a word here and does not leave
        // the coroutine.
        try {
            Keychain keys;
            return prepare_direct(data_dir, keys, local);
        } catch (const std::exception&) {
            return std::unexpected(std::string{"key_unreadable"});
        }
    });
    if (!prepared) {
        const auto& word = prepared.error();
        if (word == "needs_sign_in" || word == "account_missing") {
            const bool noted = co_await rt::blocking(runtime, [&] {
                // An account already recorded so is not written again and causes no kick; repeated
                // calls on a signed-out account would otherwise kick each time.
                if (recorded(data_dir, local, SignIn::needs_sign_in)) return false;
                set_state(data_dir, local, origin, owner, SignIn::needs_sign_in, std::nullopt);
                return true;
            });
            if (noted) machine::kick_now(app);
        }
        co_return std::unexpected(std::move(prepared.error()));
    }

    const auto env = co_await host->shellenv();
    const auto node = node_of(env);
    if (!node) co_return std::unexpected(std::string{"node_missing"});
    auto command = direct_command(*node, *prepared, env.child_env({}), switches);
    auto run = start_helper(command, clock);
    if (!run) co_return std::unexpected(std::string{"spawn_failed"});
    auto& mcp = run->mcp;
    const auto shaken = co_await mcp->handshake(host->version, host->handshake_budget);
    if (!shaken) {
        co_await end_helper(run->child, host->exit_budget, clock);
        // The client names its timeout after the sign-in, but here it means that the handshake ran
        // out of `handshake_budget`.
        const bool late = shaken.error() == McpFailure::sign_in_timeout;
        co_return std::unexpected(std::string{late ? "timeout" : "call_failed"});
    }
    // The client is valid only until the body is done, as it is destroyed right after; the body
    // must not keep the reference.
    co_await body(*mcp);
    mcp.reset();
    co_await end_helper(run->child, host->exit_budget, clock);
    // Success says that the body ran to its end, not that its calls succeeded; their results are
    // the body's to keep.
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::google
