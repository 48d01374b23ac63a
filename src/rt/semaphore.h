#pragma once

// Counts permits among tasks: acquiring suspends the task until a permit is
// free. Waiters are served in arrival order.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

class Semaphore {
    struct State;

public:
    // Returns its permit when destroyed; may move between tasks and threads.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

        [[nodiscard]] bool holds_permit() const { return state_ != nullptr; }
        void release();

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_{std::move(state)} {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);
    // Tasks still waiting end with operation_aborted. Permits may outlive it.
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Cancellable: a cancelled acquire holds no permit.
    [[nodiscard]] asio::awaitable<Permit> acquire();
    [[nodiscard]] std::optional<Permit> try_acquire();
    // Permits free right now.
    [[nodiscard]] std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
