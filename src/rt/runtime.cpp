#include "rt/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace corvane::rt {

namespace {
thread_local const Runtime* current_worker_of = nullptr;
thread_local bool blocking_thread = false;

// The pool starts a thread only when a job finds none free, and a thread
// left without a job this long ends, so an idle program keeps none. Longer
// than the periodic tasks' few seconds, so those reuse a thread.
constexpr std::chrono::seconds pool_idle_limit{10};
}

struct Runtime::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;

    std::size_t pool_bound = 1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
    bool stopping = false;                             // guarded by mutex
    std::size_t live = 0;                              // pool threads not yet ended; guarded by mutex
    std::size_t idle = 0;                              // pool threads waiting for a job; guarded by mutex
    std::list<std::thread> pool;                       // guarded by mutex
    std::vector<std::thread::id> ended;                // threads of `pool` past their last job; guarded by mutex
    bool joined = false;                               // only touched by shutdown's caller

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
            const bool woken = wake.wait_for(lock, pool_idle_limit, [&] { return stopping || !jobs.empty(); });
            --idle;
            if (!woken) break;
        }
        --live;
        ended.push_back(std::this_thread::get_id());
    }

    // Joins the threads that have ended their loop; each only returns after
    // that, so the join is short. Caller holds mutex.
    void reap_ended() {
        for (const auto id : ended) {
            const auto thread = std::ranges::find_if(pool, [id](const std::thread& t) { return t.get_id() == id; });
            if (thread == pool.end()) continue;
            thread->join();
            pool.erase(thread);
        }
        ended.clear();
    }

    // Caller holds mutex and has queued a job.
    void start_thread_if_needed() {
        // Each waiting thread takes one queued job; a busy one takes the
        // next when it is done. A job beyond both gets a thread of its own
        // while the bound allows, as with a pool started full.
        if (jobs.size() <= idle) {
            wake.notify_one();
            return;
        }
        if (live >= pool_bound) return;
        reap_ended();
        try {
            pool.emplace_back([this] {
                blocking_thread = true;
                pool_loop();
            });
            ++live;
        } catch (const std::system_error&) {
            // With a thread still running, the queued job waits for it.
            if (live == 0) {
                jobs.pop_back();
                throw;
            }
        }
    }
};

Runtime::Runtime(RuntimeOptions options) : impl_{std::make_unique<Impl>()} {
    impl_->pool_bound = std::max<std::size_t>(1, options.blocking_threads);
    impl_->work.emplace(impl_->io.get_executor());
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
        impl_->workers.emplace_back([this] {
            current_worker_of = this;
            impl_->io.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return impl_->io; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

void Runtime::post_blocking(std::move_only_function<void()> job) {
    std::lock_guard lock{impl_->mutex};
    if (impl_->stopping) return;
    impl_->jobs.push_back(std::move(job));
    impl_->start_thread_if_needed();
}

void Runtime::shutdown() {
    if (impl_->joined) return;
    impl_->joined = true;
    std::list<std::thread> pool;
    {
        std::lock_guard lock{impl_->mutex};
        impl_->stopping = true;
        pool = std::move(impl_->pool);
        impl_->ended.clear();
    }
    // The threads still running drain the queue before they end.
    impl_->wake.notify_all();
    for (auto& t : pool) t.join();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
}

bool Runtime::in_worker() const { return current_worker_of == this; }

bool Runtime::on_blocking_thread() { return blocking_thread; }

}  // namespace corvane::rt
