#include "rt/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace corvane::rt {

namespace {
thread_local const Runtime* current_worker_of = nullptr;
thread_local bool blocking_thread = false;
}

struct Runtime::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
    bool stopping = false;                   // guarded by mutex
    std::vector<std::thread> pool;
    bool joined = false;  // only touched by shutdown's caller

    void pool_loop() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock{mutex};
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

Runtime::Runtime(RuntimeOptions options) : impl_{std::make_unique<Impl>()} {
    impl_->work.emplace(impl_->io.get_executor());
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
        impl_->workers.emplace_back([this] {
            current_worker_of = this;
            impl_->io.run();
        });
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.blocking_threads); ++i) {
        impl_->pool.emplace_back([this] {
            blocking_thread = true;
            impl_->pool_loop();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::context() { return impl_->io; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

void Runtime::post_blocking(std::move_only_function<void()> job) {
    {
        std::lock_guard lock{impl_->mutex};
        if (impl_->stopping) return;
        impl_->jobs.push_back(std::move(job));
    }
    impl_->wake.notify_one();
}

void Runtime::shutdown() {
    if (impl_->joined) return;
    impl_->joined = true;
    {
        std::lock_guard lock{impl_->mutex};
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->pool) t.join();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
}

bool Runtime::in_worker() const { return current_worker_of == this; }

bool Runtime::on_blocking_thread() { return blocking_thread; }

}  // namespace corvane::rt
