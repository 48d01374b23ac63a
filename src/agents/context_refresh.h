#pragma once

// The durable input queue "agents/context_refresh.json" and the context
// refresh around it, as far as the agent side's start-up and session lists
// use them.
// TODO(durable input queue): the queue's records, transactions, pruning and
// the refresh engine replace this stand-in; it reads the saved inputs only
// to give back the replies still owed, and changes nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/outbox.h"

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::refresh_store {

using Json = nlohmann::ordered_json;

class Store {
public:
    Store() = default;
    explicit Store(Json data) : data_(std::move(data)) {}

    // Settles inputs whose reconcile attempts are used up; their count.
    [[nodiscard]] std::expected<std::uint64_t, std::string> clear_exhausted() { return 0; }
    // Drops finished operations and spent saved contexts; both counts.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> prune(const std::set<std::string>& live) {
        static_cast<void>(live);
        return {0, 0};
    }
    // The outbox items of the saved inputs whose replies are still owed.
    [[nodiscard]] std::vector<outbox::Item> pending_replies() const;

private:
    Json data_ = Json::object();
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::refresh_store

namespace corvane::agents::journal {
struct Index;
}

namespace corvane::agents::context_refresh {

class RefreshState {
public:
    [[nodiscard]] static std::unique_ptr<RefreshState> load(const std::filesystem::path& path);

    // The queue's lock; held only for in-memory work and its save.
    template <typename F>
    auto with_store(F&& action) {
        std::lock_guard lock{store_mutex_};
        return action(store_);
    }

    // Successor sessions started and not yet handed over, by session id.
    [[nodiscard]] std::vector<std::shared_ptr<session::Session>> successors() const;

private:
    std::mutex store_mutex_;
    refresh_store::Store store_;  // guarded by store_mutex_
    mutable std::mutex successors_mutex_;
    std::map<std::string, std::shared_ptr<session::Session>> successors_;  // guarded by successors_mutex_
};

void recover_lost(RefreshState& state, const journal::Index& index);
[[nodiscard]] std::set<std::string> live_sessions(const journal::Index& index);
// The refresh state of the newest operation naming each session.
[[nodiscard]] std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store);
[[nodiscard]] std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::context_refresh
