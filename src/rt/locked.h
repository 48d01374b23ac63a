#pragma once

#include <mutex>
#include <utility>

namespace corvane::rt {

namespace detail {
template <typename F, typename T>
decltype(auto) run_locked(F& action, T& value) noexcept {
    return action(value);
}
}  // namespace detail

// A value behind its own blocking mutex.
template <typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <typename F>
    decltype(auto) with(F&& action) {
        std::lock_guard lock{mutex_};
        return detail::run_locked(action, value_);
    }
    template <typename F>
    decltype(auto) with(F&& action) const {
        std::lock_guard lock{mutex_};
        return detail::run_locked(action, value_);
    }
    [[nodiscard]] T copy() const {
        return with([](const T& value) { return value; });
    }
    // Runs `action` only when the lock is free this instant; false, having
    // run nothing, when another thread holds it. For paths that must never
    // wait, such as an abrupt exit.
    template <typename F>
    bool try_with(F&& action) {
        std::unique_lock lock{mutex_, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        detail::run_locked(action, value_);
        return true;
    }

private:
    mutable std::mutex mutex_;
    T value_{};  // guarded by mutex_
};

}  // namespace corvane::rt
