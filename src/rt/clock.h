#pragma once

// Time for the program, injectable so tests never sleep through real budgets.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

class Clock {
public:
    virtual ~Clock() = default;

    // The day's clock: may jump forward (a resume) or back (set by hand).
    [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Running time: never goes back and stands still while the computer is
    // suspended.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;

    // Sleeps `duration` of monotonic time. Cancellable through the awaiting
    // task's cancellation slot (ends with operation_aborted); a duration of
    // zero or less completes without waiting.
    [[nodiscard]] virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The computer's clocks; sleeps on asio::steady_timer of the awaiting task's
// executor. Stateless, so one may be shared by every thread.
class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
    [[nodiscard]] asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
};

// A clock that moves only when a test moves it. Sleepers are resumed on their
// own executors once the monotonic time reaches their wake time. Thread-safe.
// Destroy it before the Runtime whose tasks sleep on it; sleepers still
// waiting then end with operation_aborted.
class ManualClock final : public Clock {
public:
    // The instant the wall clock starts at unless a test gives one.
    static constexpr std::chrono::system_clock::time_point default_start{std::chrono::seconds{1'700'000'000}};

    explicit ManualClock(std::chrono::system_clock::time_point wall = default_start);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
    [[nodiscard]] asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // Both clocks move forward by `duration` (time passing while awake);
    // wakes every sleeper whose time has come.
    void advance(std::chrono::nanoseconds duration);
    // The wall clock alone moves, forward or back (a suspend, a clock set
    // by hand); sleepers are not woken.
    void set_wall(std::chrono::system_clock::time_point wall);

    // How many sleeps are waiting, and the earliest monotonic wake time, so
    // a test can wait until a task has gone to sleep and see for how long.
    [[nodiscard]] std::size_t sleepers() const;
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_wake() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
