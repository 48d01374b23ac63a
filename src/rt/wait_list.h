#pragma once

// The waiting core of the async primitives: a FIFO of suspended operations
// kept under the owning primitive's mutex, woken with a value or aborted by
// a cancellation slot. Not for direct use outside src/rt/.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "rt/parked.h"

namespace corvane::rt {

namespace asio = boost::asio;

namespace detail {

using boost::system::error_code;

// `T` is what a woken waiter receives (default-constructible: an aborted
// waiter receives `T{}` beside the error); `Key` is data the primitive keeps
// per waiter (a sleeper's wake time).
// The key of a wait that keeps none. Awaited calls take it by name: GCC 12
// destroys a braced temporary argument of an awaited call twice.
inline constexpr std::monostate no_key{};

template <typename T, typename Key = std::monostate>
class WaitList {
public:
    struct Node final : Parked {
        Key key{};
        std::move_only_function<void(error_code, T)> resume;
        typename std::list<std::shared_ptr<Node>>::iterator at{};
        bool parked = false;
        // A cancellation arrived after the wake-up was posted but before the
        // waiter resumed; the waiter then refuses what it was given.
        bool cancel_requested = false;
        // A task's wait: where it is parked, for the runtime's end to drop it.
        std::mutex* mutex = nullptr;
        WaitList* list = nullptr;

        void drop() override {
            std::move_only_function<void(error_code, T)> handler;
            {
                std::lock_guard lock{*mutex};
                if (!parked) return;
                const auto self = list->take(at);
                handler = std::move(resume);
            }
            // The handler goes here, outside the lock: the task it holds may
            // come back to the primitive as it is destroyed.
        }
    };
    using NodePtr = std::shared_ptr<Node>;

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    [[nodiscard]] bool empty() const { return nodes_.empty(); }
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

    template <typename Visit>
    void visit_keys(Visit visit) const {
        for (const auto& node : nodes_) visit(node->key);
    }

    template <typename Handler>
    void push(const NodePtr& node, Handler handler) {
        // The handler runs later on its own executor (a task's strand), never
        // inline under the primitive's mutex.
        node->resume = [handler = std::move(handler)](error_code ec, T value) mutable {
            asio::post(asio::append(std::move(handler), ec, std::move(value)));
        };
        node->at = nodes_.insert(nodes_.end(), node);
        node->parked = true;
    }

    // For a thread that blocks for its turn: `resume` runs inline under the
    // primitive's mutex, so it may only take the value and notify.
    void push_inline(const NodePtr& node, std::move_only_function<void(error_code, T)> resume) {
        node->resume = std::move(resume);
        node->at = nodes_.insert(nodes_.end(), node);
        node->parked = true;
    }

    void wake_front(T value) { resume(take(nodes_.begin()), {}, std::move(value)); }
    void wake(const NodePtr& node, T value) { resume(take(node->at), {}, std::move(value)); }

    // Wakes every waiter whose key satisfies `due`, in queue order.
    template <typename Due, typename Make>
    void wake_if(Due due, Make make) {
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            auto next = std::next(it);
            if (due((*it)->key)) resume(take(it), {}, make());
            it = next;
        }
    }

    template <typename Make>
    void wake_all(Make make) {
        wake_if([](const Key&) { return true; }, make);
    }

    // A waiter taken off the list to be woken once the caller has let go of
    // the primitive's mutex: posting a wake-up to a runtime that is shutting
    // down destroys the waiting task on the spot, and its destructors may
    // come back to the same primitive.
    struct Woken {
        NodePtr node;
        T value;
        void operator()() { resume(node, {}, std::move(value)); }
    };
    [[nodiscard]] Woken take_front(T value) { return Woken{take(nodes_.begin()), std::move(value)}; }
    template <typename Make>
    void take_all(Make make, std::vector<Woken>& out) {
        while (!nodes_.empty()) out.push_back(Woken{take(nodes_.begin()), make()});
    }

    // From a cancellation slot: a parked waiter ends with operation_aborted;
    // one already woken is marked so it refuses its value on resuming.
    void cancel(const NodePtr& node) {
        if (!node->parked) {
            node->cancel_requested = true;
            return;
        }
        resume(take(node->at), asio::error::operation_aborted, T{});
    }

    void abort_all() {
        while (!nodes_.empty()) resume(take(nodes_.begin()), asio::error::operation_aborted, T{});
    }

private:
    NodePtr take(typename std::list<NodePtr>::iterator it) {
        NodePtr node = std::move(*it);
        nodes_.erase(it);
        node->parked = false;
        return node;
    }

    static void resume(const NodePtr& node, error_code ec, T value) {
        // Moved out so the node stops owning the suspended task.
        auto resume = std::move(node->resume);
        resume(ec, std::move(value));
    }

    std::list<NodePtr> nodes_;
};

// Waits on `list` until the primitive wakes the caller, unless `ready` (run
// under `mutex`, it may take what it finds) yields a value at once. `keep`
// owns the state that `mutex` and `list` live in, so a late cancellation
// never touches freed memory. A cancellation that lands between the wake-up
// and the resumption refuses the value: `refuse` gets it back to pass it on,
// and the wait ends with operation_aborted, as if it had never been woken.
template <typename T, typename Key, typename Ready, typename Refuse>
asio::awaitable<T> park(std::shared_ptr<void> keep, std::mutex& mutex, WaitList<T, Key>& list, Key key,
                        Ready ready, Refuse refuse) {
    {
        std::lock_guard lock{mutex};
        if (std::optional<T> now = ready()) co_return std::move(*now);
    }
    auto node = std::make_shared<typename WaitList<T, Key>::Node>();
    node->key = std::move(key);
    node->mutex = &mutex;
    node->list = &list;
    ParkedMark mark;
    T value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, T)>(
        [&](auto handler) {
            mark.set(asio::query(asio::get_associated_executor(handler), asio::execution::context), node, keep);
            std::lock_guard lock{mutex};
            // Readiness is checked again: the state may have changed since the
            // first look. A value found now still goes through the node, so a
            // cancellation before the resumption refuses it like any other.
            std::optional<T> now = ready();
            auto slot = asio::get_associated_cancellation_slot(handler);
            list.push(node, std::move(handler));
            if (slot.is_connected()) {
                slot.assign([keep, m = &mutex, l = &list, node](asio::cancellation_type_t) {
                    // Copies first: resuming the waiter may destroy this handler.
                    const auto owner = keep;
                    const auto waiter = node;
                    auto* const list_of = l;
                    std::lock_guard cancel_lock{*m};
                    list_of->cancel(waiter);
                });
            }
            if (now) list.wake(node, std::move(*now));
        },
        asio::use_awaitable);
    bool refused = false;
    {
        std::lock_guard lock{mutex};
        refused = node->cancel_requested;
    }
    if (refused) {
        refuse(std::move(value));
        throw boost::system::system_error{asio::error::operation_aborted};
    }
    co_return value;
}

// The blocking form of park, for a thread that may block: waits in the same
// queue as the tasks until woken or `deadline` (steady_clock::time_point::max()
// waits without end). Empty at the deadline or when the primitive is gone.
template <typename T, typename Key, typename Ready>
std::optional<T> park_blocking(std::mutex& mutex, WaitList<T, Key>& list, Key key, Ready ready,
                               std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock{mutex};
    if (std::optional<T> now = ready()) return now;
    std::condition_variable woken;
    std::optional<T> taken;
    bool done = false;
    auto node = std::make_shared<typename WaitList<T, Key>::Node>();
    node->key = std::move(key);
    list.push_inline(node, [&](error_code ec, T value) {
        if (!ec) taken.emplace(std::move(value));
        done = true;
        woken.notify_one();
    });
    while (!done) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            woken.wait(lock);
        } else if (woken.wait_until(lock, deadline) == std::cv_status::timeout && !done) {
            list.cancel(node);  // still parked: ends it with nothing
        }
    }
    return taken;
}

// For values whose destructor already hands them on (a lock guard, a permit).
inline constexpr auto drop = [](auto&&) {};

}  // namespace detail
}  // namespace corvane::rt
