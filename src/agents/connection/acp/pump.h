#pragma once

// Internal to the protocol client: the task that pumps an adapter's pipes,
// shared by the file that opens connections. The pumping half compiles apart
// from the request half so that neither file takes minutes.

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agents/connection/acp/core.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/watch.h"

namespace corvane::agents::acp {

inline constexpr std::size_t tail_lines = 200;

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// ---- the standard-error tail

struct StderrTail {
    std::mutex mutex;
    std::deque<std::string> lines;  // guarded by mutex
    rt::Watch<bool> ended{false};

    void push(std::string line) {
        std::lock_guard lock{mutex};
        if (lines.size() >= tail_lines) lines.pop_front();
        lines.push_back(std::move(line));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock{mutex};
        return {lines.begin(), lines.end()};
    }
};

// ---- the connection task

struct Task {
    struct State {
        explicit State(Strand s) : strand{std::move(s)} {}
        Strand strand;
        boost::asio::cancellation_signal signal;
    };

    explicit Task(Strand strand) : state{std::make_shared<State>(std::move(strand))} {}

    void abort() {
        boost::asio::post(state->strand, [state = state] { state->signal.emit(boost::asio::cancellation_type::terminal); });
    }

    rt::Watch<bool> stop{false};
    std::shared_ptr<State> state;
    std::optional<rt::OneshotReceiver<std::monostate>> finished{};
};

// The program's wall clock, for connections that were given none.
rt::SystemClock& system_clock();
boost::asio::io_context& context_of(const boost::asio::any_io_executor& executor);
// Logs an exception that ended a detached task, unless it was an abort.
void log_escaped(std::string_view task, std::exception_ptr error);

// Reads the adapter's standard error into `tail` until it ends.
boost::asio::awaitable<void> pump_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail, LineObserver observer);
// Reads and writes the adapter's lines until either side ends or `stop` is set.
boost::asio::awaitable<void> pump_connection(std::shared_ptr<Core> core, process::UniqueFd in, process::UniqueFd out,
                                             EventSender events, rt::OneshotSender<std::monostate> opened,
                                             rt::WatchReceiver<bool> stop);

}  // namespace corvane::agents::acp
