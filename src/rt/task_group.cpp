#include "rt/task_group.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.h"
#include "rt/aborted.h"
#include "rt/late_stop.h"
#include "rt/runtime.h"

namespace corvane::rt {

namespace detail {

namespace {

constexpr std::string_view log_target = "corvane::rt";

void log_escaped(const std::string& name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(log_target, "rt: task {} ended with an error: {}", name, failure_text(e));
    } catch (...) {
        log::error(log_target, "rt: task {} ended with an unknown error", name);
    }
}

// Touched on the task's strand only, once started.
struct Task {
    explicit Task(asio::strand<asio::any_io_executor> on) : strand{std::move(on)} {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool started = false;
    // A stop that came before the body began: the body is not run.
    bool stop_pending = false;
    bool ended = false;
};

asio::awaitable<void> stopped_before_start() {
    throw boost::system::system_error{asio::error::operation_aborted};
    co_return;
}

// A signal emitted before the body begins would leave the spawn itself
// cancelled, and its own hand-back to the handler, outside every catch,
// would then throw and end the process: such a stop waits for the body's
// start and ends it there.
asio::awaitable<void> run_body(std::shared_ptr<Task> task, asio::awaitable<void> body) {
    task->started = true;
    auto op = task->stop_pending ? stopped_before_start() : std::move(body);
    co_await kept_out_of_late_stop(std::move(op));
}

}  // namespace

asio::awaitable<void> kept_out_of_late_stop(asio::awaitable<void> op) {
    std::exception_ptr error;
    try {
        co_await std::move(op);
    } catch (...) {
        error = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
}

struct GroupCore : std::enable_shared_from_this<GroupCore> {
    explicit GroupCore(Runtime& on) : runtime{on} {}

    Runtime& runtime;
    mutable std::mutex mutex;
    std::condition_variable idle;
    bool stopped = false;                                  // guarded by mutex
    std::uint64_t next = 0;                                // guarded by mutex
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks;  // guarded by mutex
    std::vector<std::move_only_function<void()>> joiners;  // guarded by mutex; resumed once idle

    bool start(std::string name, asio::awaitable<void> body) {
        auto task = std::make_shared<Task>(asio::make_strand(runtime.executor()));
        std::uint64_t id = 0;
        {
            std::lock_guard lock{mutex};
            if (stopped) return false;
            id = next++;
            tasks.emplace(id, task);
        }
        auto slot = task->signal.slot();
        // The handler runs on the task's strand; it keeps the task, and with
        // it the signal the coroutine's slot lives in, until the end.
        asio::co_spawn(task->strand, run_body(task, std::move(body)),
                       asio::bind_cancellation_slot(slot, [core = shared_from_this(), task, id,
                                                           name = std::move(name)](std::exception_ptr error) {
                           task->ended = true;
                           if (error && !(core->is_stopped() && aborted(error))) log_escaped(name, error);
                           core->finish(id);
                       }));
        // A stop that came between the registration and the slot's binding
        // may have found nothing to cancel yet.
        if (is_stopped()) cancel(task);
        return true;
    }

    static void cancel(std::shared_ptr<Task> task) {
        auto& strand = task->strand;
        asio::post(strand, [task = std::move(task)] {
            if (task->ended) return;
            if (task->started)
                task->signal.emit(asio::cancellation_type::terminal);
            else
                task->stop_pending = true;
        });
    }

    [[nodiscard]] bool is_stopped() const {
        std::lock_guard lock{mutex};
        return stopped;
    }

    void finish(std::uint64_t id) {
        std::vector<std::move_only_function<void()>> resume;
        {
            std::lock_guard lock{mutex};
            tasks.erase(id);
            if (!tasks.empty()) return;
            resume.swap(joiners);
            idle.notify_all();
        }
        for (auto& joiner : resume) joiner();
    }

    void stop() {
        std::vector<std::shared_ptr<Task>> running;
        {
            std::lock_guard lock{mutex};
            if (stopped) return;
            stopped = true;
            for (const auto& [id, task] : tasks) running.push_back(task);
        }
        for (auto& task : running) cancel(std::move(task));
    }

    // The runtime is being destroyed: what never ended is dropped here.
    void abandon() {
        std::map<std::uint64_t, std::shared_ptr<Task>> dropped;
        std::vector<std::move_only_function<void()>> waiting;
        std::lock_guard lock{mutex};
        stopped = true;
        dropped.swap(tasks);
        waiting.swap(joiners);
    }

    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        if (runtime.in_worker()) {
            log::error(log_target, "rt: a task group was joined on a runtime worker; not waiting");
            std::lock_guard lock{mutex};
            return tasks.empty();
        }
        std::unique_lock lock{mutex};
        return idle.wait_until(lock, deadline, [this] { return tasks.empty(); });
    }
};

namespace {

// One per runtime, in its io_context: the groups of its subsystems, and
// every group made on it, for the program's end.
class Groups final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Groups(asio::execution_context& context) : asio::execution_context::service{context} {}

    TaskGroup& of(Runtime& runtime, std::type_index owner) {
        // Its own lock: a new group registers itself under mutex_.
        std::lock_guard lock{owned_mutex_};
        auto found = owned_.find(owner);
        if (found == owned_.end()) found = owned_.emplace(owner, std::make_unique<TaskGroup>(runtime)).first;
        return *found->second;
    }
    void add(const std::shared_ptr<GroupCore>& core) {
        std::lock_guard lock{mutex_};
        if (stopped_) core->stop();
        std::erase_if(all_, [](const auto& weak) { return weak.expired(); });
        all_.push_back(core);
    }
    std::vector<std::shared_ptr<GroupCore>> stop_all() {
        auto live = close();
        for (const auto& core : live) core->stop();
        return live;
    }

private:
    // Groups made from now on start stopped; answers the live ones.
    std::vector<std::shared_ptr<GroupCore>> close() {
        std::vector<std::shared_ptr<GroupCore>> live;
        std::lock_guard lock{mutex_};
        stopped_ = true;
        for (const auto& weak : all_)
            if (auto core = weak.lock()) live.push_back(std::move(core));
        return live;
    }

    // Before any service of the context is destroyed: the tasks' strands
    // go while the strand service still exists, and no stop posts to it
    // later.
    void shutdown() override {
        for (const auto& core : close()) core->abandon();
        std::map<std::type_index, std::unique_ptr<TaskGroup>> owned;
        {
            std::lock_guard lock{owned_mutex_};
            owned.swap(owned_);
        }
    }

    std::mutex mutex_;
    bool stopped_ = false;  // guarded by mutex_
    std::mutex owned_mutex_;
    std::map<std::type_index, std::unique_ptr<TaskGroup>> owned_;  // guarded by owned_mutex_
    std::vector<std::weak_ptr<GroupCore>> all_;                    // guarded by mutex_
};

Groups& groups_of(Runtime& runtime) { return asio::use_service<Groups>(runtime.context()); }

}  // namespace

TaskGroup& group_of(Runtime& runtime, std::type_index owner) { return groups_of(runtime).of(runtime, owner); }

}  // namespace detail

TaskGroup::TaskGroup(Runtime& runtime) : core_{std::make_shared<detail::GroupCore>(runtime)} {
    detail::groups_of(runtime).add(core_);
}

TaskGroup::~TaskGroup() { core_->stop(); }

bool TaskGroup::start(std::string name, asio::awaitable<void> task) {
    return core_->start(std::move(name), std::move(task));
}

void TaskGroup::stop() { core_->stop(); }

bool TaskGroup::stopped() const { return core_->is_stopped(); }

std::size_t TaskGroup::running() const {
    std::lock_guard lock{core_->mutex};
    return core_->tasks.size();
}

asio::awaitable<void> TaskGroup::join() {
    auto core = core_;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [core](auto handler) {
            auto resume = [handler = std::move(handler)]() mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            };
            std::unique_lock lock{core->mutex};
            if (!core->tasks.empty()) {
                core->joiners.emplace_back(std::move(resume));
                return;
            }
            lock.unlock();
            resume();
        },
        asio::use_awaitable);
}

bool TaskGroup::join_for(std::chrono::nanoseconds limit) {
    return core_->wait_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

bool stop_all(Runtime& runtime, std::chrono::nanoseconds limit) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    bool all_ended = true;
    for (const auto& core : detail::groups_of(runtime).stop_all())
        if (!core->wait_until(deadline)) all_ended = false;
    return all_ended;
}

namespace {

// The first failure of a group that failed together, and how many more
// there were: each level of nesting is one more branch.
struct Unwrapped {
    std::exception_ptr first;
    std::size_t more = 0;
};

Unwrapped unwrap(std::exception_ptr error) {
    Unwrapped out{.first = std::move(error)};
    for (;;) {
        try {
            std::rethrow_exception(out.first);
        } catch (const asio::multiple_exceptions& several) {
            auto first = several.first_exception();
            if (!first) return out;
            out.first = std::move(first);
            ++out.more;
        } catch (...) {
            return out;
        }
    }
}

std::string text_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace

bool aborted(std::exception_ptr error) {
    try {
        std::rethrow_exception(unwrap(std::move(error)).first);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string failure_text(std::exception_ptr error) {
    if (!error) return "no error";
    const auto [first, more] = unwrap(std::move(error));
    std::string text = text_of(first);
    if (more > 0) text += more == 1 ? " (and 1 more failure)" : " (and " + std::to_string(more) + " more failures)";
    return text;
}

std::string failure_text(const std::exception& error) {
    const auto* several = dynamic_cast<const asio::multiple_exceptions*>(&error);
    if (several == nullptr) return error.what();
    return failure_text(std::make_exception_ptr(*several));
}

}  // namespace corvane::rt
