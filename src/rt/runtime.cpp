#include "rt/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "log/log.h"
#include "rt/task_group.h"
#include "rt/thread_name.h"
#include "rt/worker_thread.h"

namespace corvane::rt {

namespace {
// How long a stop waits for the tasks of every group to end.
constexpr std::chrono::seconds group_stop_limit{5};

thread_local Runtime* current_worker_of = nullptr;
thread_local bool blocking_thread = false;

std::string thread_name(std::string_view runtime, std::string_view role) {
    std::string name{runtime};
    name += '-';
    name += role;
    return name;
}

// Where the tasks' handlers run. Asio lets every thread in `run` take the
// reactor in turn, so each timer's expiry would wake the other workers one
// after another. Here the first worker alone runs the io_context (reactor and
// timers); a completion bound to the runtime's executor is queued here and
// run by that same thread unless more work is waiting than it can take, and
// only then are the other workers woken to share it. At rest a due timer
// wakes one thread.
class Workers {
public:
    explicit Workers(asio::io_context& io) : io_{io} {}
    ~Workers() {
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    class Executor {
    public:
        Executor(Workers* workers, bool never) noexcept : workers_{workers}, never_{never} {}

        [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept { return workers_->io_; }
        [[nodiscard]] asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
            return never_ ? asio::execution::blocking_t{asio::execution::blocking.never}
                          : asio::execution::blocking_t{asio::execution::blocking.possibly};
        }
        [[nodiscard]] Executor require(asio::execution::blocking_t::never_t) const noexcept { return {workers_, true}; }
        [[nodiscard]] Executor require(asio::execution::blocking_t::possibly_t) const noexcept { return {workers_, false}; }

        template <typename F>
        void execute(F&& f) const {
            // A possibly-blocking call from a handler of this runtime runs at
            // once, as the io_context's own executor would.
            if (!never_ && running_of == workers_) {
                std::forward<F>(f)();
                return;
            }
            workers_->submit(std::move_only_function<void()>{std::forward<F>(f)});
        }

        // One queue, whatever the blocking property: the same place to run.
        friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.workers_ == b.workers_; }

    private:
        Workers* workers_;
        bool never_;
    };

    // Before the threads start. Other threads wake the io thread through
    // an eventfd of its own: posting to the io_context would interrupt its
    // reactor while holding the context's lock, which the woken thread then
    // waits for, a second wake-up for every job handed over.
    void open_wake() {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) return;  // then posts wake it, as before
        const int watched = ::dup(wake_fd_);
        if (watched < 0) return;
        wake_watch_.emplace(io_, watched);
        watch_wake();
    }

    // The thread that runs the io_context.
    void run_io(Runtime* runtime, std::string name) {
        current_worker_of = runtime;
        on_io_thread = this;
        name_this_thread(name);
        io_.run();
    }

    void run_helper(Runtime* runtime, std::string name) {
        current_worker_of = runtime;
        name_this_thread(name);
        std::unique_lock lock{mutex_};
        for (;;) {
            ++parked_;
            wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
            --parked_;
            if (stopping_) return;
            ++active_;
            while (!ready_.empty() && !stopping_) run_front(lock);
            --active_;
        }
    }

    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock{mutex_};
        if (stopping_) {
            lock.unlock();
            return;  // dropped outside the lock: a handler's destructor may submit again
        }
        ready_.push_back(std::move(job));
        if (running_of == this) {
            // The calling worker's own loop takes it next; a second waiting
            // job is work for another worker.
            if (ready_.size() > 1) wake_helper();
            return;
        }
        if (!drain_posted_) {
            drain_posted_ = true;
            lock.unlock();
            request_drain();
            return;
        }
        // The io thread will come to it, unless it is busy with a job.
        if (io_busy_) wake_helper();
    }

    void stop() {
        {
            std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        wake_.notify_all();
    }

    // After every worker has been joined: the jobs never run go here, before
    // the io_context they refer to.
    void drop_queued() {
        wake_watch_.reset();
        for (;;) {
            std::deque<std::move_only_function<void()>> dropped;
            {
                std::lock_guard lock{mutex_};
                dropped.swap(ready_);
            }
            if (dropped.empty()) return;
        }
    }

private:
    // On the io thread. Runs the jobs queued when it began, then gives the
    // reactor its turn again; once the other workers share the load it wakes
    // one that is free instead, so the reactor is not held up behind a long
    // job, and takes a job itself only when none is.
    void drain() {
        std::unique_lock lock{mutex_};
        for (std::size_t budget = ready_.size(); !ready_.empty() && !stopping_; --budget) {
            if (active_ > 0 && parked_ > 0) {
                wake_helper();
                break;
            }
            if (budget == 0) {
                lock.unlock();
                asio::post(io_, [this] { drain(); });
                return;
            }
            io_busy_ = true;
            run_front(lock);
            io_busy_ = false;
        }
        drain_posted_ = false;
    }

    // Caller holds the lock and the queue is not empty; it is held again on return.
    void run_front(std::unique_lock<std::mutex>& lock) {
        auto job = std::move(ready_.front());
        ready_.pop_front();
        // Work left behind goes to a free helper, or else back to the io
        // thread, which may have left it to workers now all busy.
        bool post_drain = false;
        if (!ready_.empty()) {
            if (parked_ > 0) {
                wake_.notify_one();
            } else if (!drain_posted_) {
                drain_posted_ = post_drain = true;
            }
        }
        lock.unlock();
        if (post_drain) request_drain();
        running_of = this;
        job();
        job = nullptr;  // what the job holds goes while it still counts as running
        running_of = nullptr;
        lock.lock();
    }

    void wake_helper() {
        if (parked_ > 0) wake_.notify_one();
    }

    // Without the lock; the caller has set drain_posted_.
    void request_drain() {
        if (on_io_thread == this || !wake_watch_) {
            asio::post(io_, [this] { drain(); });
            return;
        }
        const std::uint64_t one = 1;
        // A full counter (never reached) still leaves it readable.
        static_cast<void>(::write(wake_fd_, &one, sizeof one));
    }

    void watch_wake() {
        wake_watch_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& error) {
            if (error) return;
            std::uint64_t count = 0;
            static_cast<void>(::read(wake_fd_, &count, sizeof count));
            watch_wake();
            drain();
        });
    }

    static thread_local const Workers* running_of;
    static thread_local const Workers* on_io_thread;

    asio::io_context& io_;
    int wake_fd_ = -1;                                    // written by other threads; closed last
    std::optional<asio::posix::stream_descriptor> wake_watch_;  // the io thread's watch of it
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> ready_;  // guarded by mutex_
    bool drain_posted_ = false;                          // guarded by mutex_
    bool io_busy_ = false;                               // guarded by mutex_
    bool stopping_ = false;                              // guarded by mutex_
    std::size_t parked_ = 0;                             // guarded by mutex_
    std::size_t active_ = 0;                             // guarded by mutex_
};

thread_local const Workers* Workers::running_of = nullptr;
thread_local const Workers* Workers::on_io_thread = nullptr;
}  // namespace

struct Runtime::Impl {
    // Before the io_context, so that handlers it destroys last can still
    // reach the (stopped) queue.
    Workers workers{io};
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::string name;

    std::size_t pool_bound = 1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
    bool stopping = false;                             // guarded by mutex
    std::size_t idle = 0;                              // pool threads waiting for a job; guarded by mutex
    std::list<std::thread> pool;                       // guarded by mutex
    bool joined = false;                               // only touched by shutdown's caller

    // A pool thread, once started, stays until shutdown, parked without a
    // timeout while there is no job: an idle program neither wakes nor
    // starts one.
    void pool_loop() {
        std::unique_lock lock{mutex};
        for (;;) {
            if (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // what the job holds goes before the lock is taken again
                lock.lock();
                continue;
            }
            if (stopping) break;
            ++idle;
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            --idle;
        }
    }

    // Caller holds mutex and has queued a job; answers whether a waiting
    // thread is to be woken, which the caller does after unlocking, so the
    // thread does not wake only to wait for the lock.
    [[nodiscard]] bool start_thread_if_needed() {
        // Each waiting thread takes one queued job; a busy one takes the
        // next when it is done. A job beyond both gets a thread of its own
        // while the bound allows, as with a pool started full.
        if (jobs.size() <= idle) return true;
        if (pool.size() >= pool_bound) return false;
        try {
            pool.emplace_back([this, label = thread_name(name, "blocking")] {
                blocking_thread = true;
                name_this_thread(label);
                pool_loop();
            });
        } catch (const std::system_error&) {
            // With a thread still running, the queued job waits for it.
            if (pool.empty()) {
                jobs.pop_back();
                throw;
            }
        }
        return false;
    }
};

Runtime::Runtime(RuntimeOptions options) : impl_{std::make_unique<Impl>()} {
    impl_->name = options.name;
    impl_->pool_bound = std::max<std::size_t>(1, options.blocking_threads);
    impl_->work.emplace(impl_->io.get_executor());
    impl_->workers.open_wake();
    const std::size_t count = std::max<std::size_t>(1, options.workers);
    impl_->threads.emplace_back(
        [this, label = thread_name(options.name, "worker-0")] { impl_->workers.run_io(this, label); });
    for (std::size_t i = 1; i < count; ++i) {
        impl_->threads.emplace_back([this, label = thread_name(options.name, "worker-" + std::to_string(i))] {
            impl_->workers.run_helper(this, label);
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return impl_->io; }

asio::any_io_executor Runtime::executor() { return Workers::Executor{&impl_->workers, false}; }

void Runtime::post_blocking(std::move_only_function<void()> job) {
    std::unique_lock lock{impl_->mutex};
    if (impl_->stopping) return;
    impl_->jobs.push_back(std::move(job));
    const bool wake_one = impl_->start_thread_if_needed();
    lock.unlock();
    if (wake_one) impl_->wake.notify_one();
}

std::size_t Runtime::blocking_jobs() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->jobs.size() + (impl_->pool.size() - impl_->idle);
}

void Runtime::shutdown() {
    if (impl_->joined) return;
    impl_->joined = true;
    // Every task ends while the workers and the pool still run, so none is
    // left suspended to be destroyed after the state it uses.
    if (!stop_all(*this, group_stop_limit))
        log::warn("corvane::rt", "rt: tasks still running after the stop; the runtime stops without them");
    std::list<std::thread> pool;
    {
        std::lock_guard lock{impl_->mutex};
        impl_->stopping = true;
        pool = std::move(impl_->pool);
    }
    // The threads still running drain the queue before they end.
    impl_->wake.notify_all();
    for (auto& t : pool) t.join();
    impl_->work.reset();
    impl_->workers.stop();
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->workers.drop_queued();
}

bool Runtime::in_worker() const { return current_worker_of == this; }

bool Runtime::on_blocking_thread() { return blocking_thread; }

Runtime* worker_runtime() { return current_worker_of; }

}  // namespace corvane::rt
