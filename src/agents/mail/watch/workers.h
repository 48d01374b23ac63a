#pragma once

// The watched accounts and their workers: every good heartbeat reply names
// the accounts this computer watches, and each gets one long-lived task
// that polls it at start and then every minute, or at once when an order
// asks. Beside the workers, each worker's own state (`Watching`): its copy
// of the account's watch record, the settings of the last report reply and
// the poll's timers and counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/record.h"
#include "agents/mail/watch/triage.h"
#include "durable/file_ops.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

inline constexpr std::size_t most_watched = 16;
inline constexpr std::chrono::seconds poll_every{60};
// Waits end at most this long after a stop or a wake-up.
inline constexpr std::chrono::seconds wait_slice{1};
// A worker's first poll waits the sum of its name's bytes modulo this many
// seconds, so the accounts of one beat do not all poll at once.
inline constexpr unsigned stagger_spread = 15;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct Worker {
    std::string api_base;
    StopFlag stop;  // set to end the worker; the worker sets it when it ends
    std::uint64_t user = 0;
};

struct Running {
    std::string name;
    std::string api_base;
    std::uint64_t user = 0;
    bool live = false;
    friend bool operator==(const Running&, const Running&) = default;
};

struct Workers {
    std::mutex mutex;
    std::optional<std::map<std::string, Worker, std::less<>>> map{};  // guarded by mutex
};
[[nodiscard]] Workers& WORKERS();

// Accounts that asked for a poll at once.
struct Wake {
    std::mutex mutex;
    std::optional<std::set<std::string, std::less<>>> names{};  // guarded by mutex
};
[[nodiscard]] Wake& WAKE();

// The accounts of a heartbeat reply's `inbox_watch`: valid local names, in
// order of first appearance, at most 16.
[[nodiscard]] std::vector<std::string> parse(const nlohmann::ordered_json& reply);

// Keeps one worker per wanted account under the beat's sign-in and stops
// the others; none are wanted headless or without a user id.
void on_beat(framework::App& app, std::vector<std::string> watch, auth::AuthContext context);

struct Reconciled {
    std::vector<std::string> stop;
    std::vector<std::string> start;
    friend bool operator==(const Reconciled&, const Reconciled&) = default;
};
[[nodiscard]] Reconciled reconcile(const std::vector<Running>& running, const std::vector<std::string>& wanted,
                                   std::string_view api_base, std::uint64_t user);

// Ends the account's worker, forgets its event details, its last logged
// sorting word and its kept mail reads. Once it returns, no poll or drain
// saves the account's record again, so a disconnection that follows leaves
// none.
void stop(std::string_view account);
// Records a poll at once when the account is watched here for that sign-in.
[[nodiscard]] bool wake(std::string_view account, std::string_view api_base, std::uint64_t user);
// Consumes a recorded wake-up.
[[nodiscard]] bool woken(std::string_view account);
[[nodiscard]] bool watched_here(std::string_view account, std::string_view api_base, std::uint64_t user);
// The stop flag of the account's live worker for that sign-in; none when
// it is not watched here so.
[[nodiscard]] StopFlag watched_by(std::string_view account, std::string_view api_base, std::uint64_t user);
// Signed in now with the same API origin and user id; the token and its
// generation do not count.
[[nodiscard]] bool same_sign_in(framework::App& app, const auth::AuthContext& context);

// A worker's own state, used by its task alone.
struct Watching {
    Record record{};
    std::optional<std::filesystem::path> path{};  // none: the record lives in memory only
    std::optional<Triage> triage{};
    std::int64_t near_at = 0;
    std::int64_t wide_at = 0;
    std::optional<std::string> failure{};
    std::uint32_t sign_in_misses = 0;
    bool on = true;
    bool snippets = false;
    bool sort_now = false;
    bool paused = false;
    // The worker's stop flag: once set (under `record_lock()`), `keep`
    // saves nothing.
    StopFlag stop{};
    durable::FileOps* ops = nullptr;  // the system's when null

    // Blocking file work.
    [[nodiscard]] static Watching load(const std::filesystem::path& data_dir, std::string_view account,
                                       durable::FileOps& ops = durable::system_ops());
    void apply(const nlohmann::ordered_json* settings);
    // Remembers the ids read with the new cursor, holds the rows and drops
    // old held mail, on the file as it stands. When the file cannot be read
    // or saved nothing changes, this copy included, so the next poll reads
    // and holds that mail again. Blocking file work.
    void keep(std::string_view account, std::optional<std::int64_t> cursor, const std::vector<std::string>& ids,
              const std::vector<Json>& rows, std::int64_t now);
};

// The initial pause of an account's worker.
[[nodiscard]] std::chrono::seconds stagger_of(std::string_view account);

}  // namespace corvane::agents::watch
