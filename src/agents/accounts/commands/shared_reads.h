#pragma once

// A read many callers share: callers with the same key wait behind one
// read in progress and take its result, and a result younger than the
// reuse window is handed out again as a copy. Failures are never kept.
// Keys carry the sign-in `generation` they were read under; a read under
// another generation drops every entry of the old one.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/mutex.h"

namespace corvane::agents::commands {

template <typename Key, typename Value>
class SharedReads {
public:
    using Result = std::expected<Value, std::string>;
    using Loader = std::function<boost::asio::awaitable<Result>()>;

    // `clock` outlives this object.
    SharedReads(rt::Clock& clock, std::chrono::nanoseconds ttl) : clock_{&clock}, ttl_{ttl} {}

    // The loader runs with the key's slot held, so at most one read per key
    // is in flight; the map itself is never locked across a wait.
    [[nodiscard]] boost::asio::awaitable<Result> get(Key key, Loader loader) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock{mutex_};
            std::erase_if(slots_, [&](const auto& entry) { return entry.first.generation != key.generation; });
            auto& found = slots_[key];
            if (!found) found = std::make_shared<Slot>();
            slot = found;
        }
        auto held = co_await slot->lock.lock();
        const auto now = clock_->monotonic_now();
        if (slot->value && now - slot->value->first < ttl_) co_return slot->value->second;
        auto result = co_await loader();
        if (result) slot->value.emplace(clock_->monotonic_now(), *result);
        co_return result;
    }

private:
    struct Slot {
        rt::AsyncMutex lock;
        // Finish instant and value; guarded by `lock`.
        std::optional<std::pair<std::chrono::steady_clock::time_point, Value>> value;
    };

    rt::Clock* clock_;
    std::chrono::nanoseconds ttl_;
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<Slot>> slots_;  // guarded by mutex_
};

}  // namespace corvane::agents::commands
