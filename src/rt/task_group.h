#pragma once

// Tasks with an owner. Every task runs in the group of the subsystem that
// starts it: the subsystem's stop cancels its group and joins it, and the
// program's end stops and joins every group of the runtime before the state
// the tasks use goes away. A task its starter does not await still belongs
// to a group, so no task outlives its owner.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

class Runtime;

namespace detail {
struct GroupCore;

template <typename T>
asio::awaitable<void> discard_result(asio::awaitable<T> task) {
    static_cast<void>(co_await std::move(task));
}
}  // namespace detail

class TaskGroup {
public:
    explicit TaskGroup(Runtime& runtime);
    // Destroy it only after join: a task still running is cancelled and
    // left to end on its own, with the state it uses.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts a named task, not awaited, each on a strand of its own:
    // cancellation signals are not thread-safe, and the branches of an
    // awaitable `||` would otherwise complete and cancel each other on two
    // workers at once. An exception escaping the task is logged with the
    // name, never rethrown. Once the group is stopped the task is dropped
    // unstarted and the answer is false. Thread-safe.
    template <typename T>
    bool spawn(std::string name, asio::awaitable<T> task) {
        return start(std::move(name), detail::discard_result(std::move(task)));
    }
    bool spawn(std::string name, asio::awaitable<void> task) { return start(std::move(name), std::move(task)); }

    // Refuses new tasks and cancels every running one (terminal
    // cancellation, emitted on the task's own strand): each ends at its
    // next wait with operation_aborted. Idempotent; thread-safe.
    void stop();
    [[nodiscard]] bool stopped() const;
    [[nodiscard]] std::size_t running() const;

    // Resumes once no task of the group runs. Not from a task of the group.
    [[nodiscard]] asio::awaitable<void> join();
    // Blocks the calling thread, which must not be a runtime worker, until
    // no task runs or `limit` has passed; true when none runs.
    [[nodiscard]] bool join_for(std::chrono::nanoseconds limit);

private:
    bool start(std::string name, asio::awaitable<void> task);
    std::shared_ptr<detail::GroupCore> core_;
};

namespace detail {
[[nodiscard]] TaskGroup& group_of(Runtime& runtime, std::type_index owner);
}

// The group of the subsystem whose state is `Owner`, made on first use and
// kept by the runtime. One made after stop_all starts stopped.
template <typename Owner>
[[nodiscard]] TaskGroup& tasks_of(Runtime& runtime) {
    return detail::group_of(runtime, std::type_index{typeid(Owner*)});
}

// The program's end: stops every group of the runtime (any made later
// starts stopped), then blocks until all their tasks have ended or `limit`
// has passed; true when all ended. Not on a runtime worker.
[[nodiscard]] bool stop_all(Runtime& runtime, std::chrono::nanoseconds limit);

}  // namespace corvane::rt
