#pragma once

// Wakes waiting tasks. notify_one wakes the oldest waiter, or, with none
// waiting, stores one permit that the next notified() takes at once (so a
// wake-up sent just before the wait is not lost); notify_waiters wakes every
// task waiting now and stores nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

class Notify {
public:
    Notify();
    // Tasks still waiting end with operation_aborted.
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Cancellable. A notify_one that reaches a waiter just as it is
    // cancelled passes on to the next waiter (or becomes the permit).
    [[nodiscard]] asio::awaitable<void> notified();
    void notify_one();
    void notify_waiters();
    // Takes the stored permit without waiting; answers whether there was
    // one (whether a wake-up was sent that nobody has taken yet).
    [[nodiscard]] bool take_permit();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
