#pragma once

// The durable input queue "agents/context_refresh.json" and the context
// refresh around it, as far as the agent side's start-up and session lists
// use them.
// TODO(context refresh): the refresh engine around the queue replaces the
// rest of this stand-in.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/refresh_store.h"

namespace corvane::agents::session {
class Session;
}

namespace corvane::framework {
class App;
}

namespace corvane::agents::journal {
struct Index;
}

namespace corvane::agents::context_refresh {

// What a context-refresh successor's start carries: its operation, and the
// flag the hand-over sets when the successor becomes the active
// conversation (also its cancellation mark).
struct Launch {
    refresh_store::Operation operation;
    std::shared_ptr<std::atomic<bool>> activated = std::make_shared<std::atomic<bool>>(false);
};

class RefreshState {
public:
    RefreshState() = default;
    explicit RefreshState(refresh_store::Store store) : store_{std::move(store)} {}
    // Never fails: a missing file gives an empty queue, an unusable one an
    // empty queue that refuses every change for the whole run.
    [[nodiscard]] static std::unique_ptr<RefreshState> load(const std::filesystem::path& path,
                                                            durable::FileOps& ops = durable::system_ops());

    // The queue's lock, held for one operation and across its file write:
    // call it on the blocking pool, not on a runtime worker or the GUI thread
    // (the agent side's start-up excepted), and take no other state lock
    // inside.
    template <typename F>
    auto with_store(F&& action) {
        std::lock_guard lock{store_mutex_};
        return action(store_);
    }

    // Successor sessions started and not yet handed over, by session id.
    [[nodiscard]] std::vector<std::shared_ptr<session::Session>> successors() const;
    void add_successor(const std::string& sid, std::shared_ptr<session::Session> session) {
        std::lock_guard lock{successors_mutex_};
        successors_.insert_or_assign(sid, std::move(session));
    }

private:
    std::mutex store_mutex_;
    refresh_store::Store store_;  // guarded by store_mutex_
    mutable std::mutex successors_mutex_;
    std::map<std::string, std::shared_ptr<session::Session>> successors_;  // guarded by successors_mutex_
};

void recover_lost(RefreshState& state, const journal::Index& index);
[[nodiscard]] refresh_store::Sids live_sessions(const journal::Index& index);
// The refresh state of the newest operation naming each session.
[[nodiscard]] std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store);
[[nodiscard]] std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid);
// The newest session that took `sid` over through a promoted or complete
// refresh, followed link by link; `sid` itself when none did. Takes the
// queue's lock: call it on the blocking pool.
[[nodiscard]] std::string successor(RefreshState& state, const std::string& sid);

// The periodic refresh pass over the live sessions. Synchronous.
inline void tick(framework::App& app) { static_cast<void>(app); }
// Runs the refresh pass soon rather than at its next tick.
inline void kick(framework::App& app) { static_cast<void>(app); }
// Stop paths: invalidates every refresh operation not yet complete,
// unsupported or cancelled. The stand-in runs no operations to cancel.
template <typename App>
void cancel(App& app) {
    static_cast<void>(app);
}

// Agents with a context refresh under way; the stand-in runs none.
template <typename App>
[[nodiscard]] std::set<std::uint64_t> pending_agents(App& app) {
    static_cast<void>(app);
    return {};
}

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::context_refresh
