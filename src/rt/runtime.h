#pragma once

// The async runtime: one io_context driven by a few worker threads, plus a
// bounded pool for blocking work (curl, file I/O, process waits, sync D-Bus).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

struct RuntimeOptions {
    std::size_t workers = 4;
    std::size_t blocking_threads = 8;  // at most this many blocking jobs run at once
    std::string name = "rt";
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops the workers and the blocking pool and joins them; tasks still
    // suspended, on a timer, a socket or one of src/rt's primitives, are
    // destroyed with the io_context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::io_context& context();
    [[nodiscard]] asio::any_io_executor executor();

    // Queues a job on the blocking pool; it runs on a pool thread, never on a
    // worker. Thread-safe.
    void post_blocking(std::move_only_function<void()> job);

    // How many blocking jobs are queued or running at this instant: a
    // caller that waits for the jobs others posted (a simulation's step)
    // asks it once nothing else can post more.
    [[nodiscard]] std::size_t blocking_jobs() const;

    // Stops accepting work and joins every thread. Idempotent.
    void shutdown();

    [[nodiscard]] bool in_worker() const;
    // Whether the calling thread is one of any runtime's blocking pool.
    [[nodiscard]] static bool on_blocking_thread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::rt
