/*
 * Runs the coroutines that move bytes between the adapter's pipes and Core. run_connection looks
 * once at the output, reports the connection as opened, then races reading, writing and the stop
 * signal; the first to finish decides the reason in the final Closed event. Incoming lines go
 * through LineBuffer to Core::dispatch one at a time, and outgoing ones come from Core's queue.
 * Standard error is read by a separate task that keeps it as text in a StderrTail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agents/connection/acp/pump.h"
#include "agents/connection/acp/core.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/runtime/redact.h"
#include "log/log.h"
#include "rt/aborted.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "rt/watch.h"
#include "text/utf8.h"

namespace corvane::agents::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view pump_log = "corvane::agents::acp";

// Tries to write first and waits only when the pipe is full, so the descriptor must be
// non-blocking. Returns no error once every byte is written.
asio::awaitable<std::optional<ProtocolError>> write_all(asio::posix::stream_descriptor& input, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = process::write_to_pipe(input.native_handle(), bytes);
        if (written && *written > 0) {
            // A pipe may take only part: of 10 bytes with 4 written, the loop goes on with the
            // other 6.
            bytes.remove_prefix(*written);
            continue;
        }
        // Writing nothing without an error makes no progress, and retrying could loop forever.
        if (written) co_return ProtocolError{.code = internal_error, .message = "write to the adapter: write zero"};
        const int error = written.error();
        if (error == EAGAIN || error == EWOULDBLOCK) {
            co_await input.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
            continue;
        }
        co_return ProtocolError{.code = internal_error, .message = "write to the adapter: " + process::os_error(error)};
    }
    co_return std::nullopt;
}

// Needed because this code reads and writes the descriptors directly; a blocking call would stall
// the executor's thread. The present flags are read first so that the others survive.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- the standard-error tail


namespace {

asio::awaitable<void> read_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail, LineObserver observer) {
    struct MarkEnded {
        StderrTail& tail;
        // Runs on every way out, exceptions and cancellation included, so whoever waits for the
        // end of the tail is released. As the first local it is destroyed last, after the final
        // line was pushed.
        ~MarkEnded() { tail.ended.send(true); }
    } mark{*tail};
    asio::posix::stream_descriptor error_stream{co_await asio::this_coro::executor, fd.release()};
    // Cutting, unlike refusing, lets the reading go on after an overlong line.
    LineBuffer buffer{max_stderr_line_bytes, LineBuffer::LongLines::cut};
    std::vector<std::string> lines;
    std::array<char, read_buffer_size> chunk;
    auto keep = [&](std::string_view raw) {
        // Standard error is kept as text: bytes that are not UTF-8 become U+FFFD and the
        // reading goes on, so the adapter's next write never meets a closed pipe.
        auto text = text::lossy_utf8(raw, {.nul = text::Nul::text, .replace = text::Replace::each_sequence});
        // The observer comes first because the push moves the text away.
        if (observer) (*observer)(text, Direction::standard_error);
        tail->push(std::move(text));
    };
    for (;;) {
        auto [error, read] = co_await error_stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Bytes are used before the error is looked at, so data delivered with it is kept.
        if (read > 0) buffer.feed({chunk.data(), read}, lines);
        for (const auto& line : lines) keep(line);
        lines.clear();
        if (error) break;
    }
    if (auto rest = buffer.take_rest(); !rest.empty()) keep(rest);
}

}  // namespace

// ---- the connection task


namespace {

ProtocolError overlong_line() {
    return {.code = internal_error, .message = overlong_line_message(max_line_bytes)};
}

// Covers the exits that do not reach the explicit end() in run_connection: exceptions and the
// early return on cancellation.
struct EndOnExit {
    Core& core;
    ~EndOnExit() { core.end(); }
};

// `line` is only a view, and waiting for the gate may suspend, so the caller must leave its
// buffers untouched until this completes.
asio::awaitable<void> hand_on(Core& core, std::string_view line, const EventSender& events) {
    if (core.observer) (*core.observer)(line, Direction::standard_output);
    // A stamped request holds the gate until its hook exists.
    { auto passage = co_await core.gate.lock(); }
    // The gate is already free again here; locking it only waited for a holder to finish.
    core.dispatch(line, events);
}

// `lines` starts with what the first read in run_connection completed. Returns no error when the
// output ends normally.
asio::awaitable<std::optional<ProtocolError>> read_lines(Core& core, asio::posix::stream_descriptor& output,
                                                         LineBuffer& buffer, std::vector<std::string_view> lines,
                                                         const EventSender& events) {
    // Lines are views into the read buffer (or the line buffer), handed on
    // before the next read.
    std::array<char, read_buffer_size> chunk;
    for (;;) {
        // Must finish before the next read, which overwrites `chunk`, and the next feed, which
        // clears the gathered lines.
        for (const auto& line : lines) co_await hand_on(core, line, events);
        lines.clear();
        // Checked after the loop above, so lines completed before the overlong one are still
        // dispatched.
        if (buffer.overflowed())
            co_return overlong_line();
        auto [error, read] = co_await output.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (read > 0) buffer.feed({chunk.data(), read}, lines);
        if (error == asio::error::eof) {
            for (const auto& line : lines) co_await hand_on(core, line, events);
            if (buffer.overflowed())
                co_return overlong_line();
            // The last line may lack its line feed and still counts as a message.
            if (auto rest = buffer.take_rest(); !rest.empty()) co_await hand_on(core, rest, events);
            co_return std::nullopt;
        }
        // Thrown rather than returned, so that a cancelled read is not taken for a result of the
        // race or a failure of the adapter.
        if (error == asio::error::operation_aborted) throw boost::system::system_error{error};
        if (error) co_return ProtocolError{.code = internal_error, .message = "read from the adapter: " + error.message()};
    }
}

asio::awaitable<std::optional<ProtocolError>> write_lines(Core& core, asio::posix::stream_descriptor& input) {
    for (;;) {
        auto line = co_await core.outgoing.receive();
        // The queue gives nothing more once Core::end has closed it, which is a normal finish.
        if (!line) co_return std::nullopt;
        if (core.observer) (*core.observer)(*line, Direction::standard_input);
        // The JSON is written compactly and escapes line feeds inside strings, so this is the only
        // one in the message.
        line->push_back('\n');
        if (auto failed = co_await write_all(input, *line)) co_return failed;
    }
}

asio::awaitable<std::optional<ProtocolError>> until_stopped(rt::WatchReceiver<bool>& stop) {
    for (;;) {
        auto value = co_await stop.changed();
        // A change to false is ignored; true, or no value at all, ends the wait.
        if (!value || *value) co_return std::nullopt;
    }
}

asio::awaitable<void> run_connection(std::shared_ptr<Core> core, process::UniqueFd in, process::UniqueFd out,
                                     EventSender events, rt::OneshotSender<std::monostate> opened,
                                     rt::WatchReceiver<bool> stop) {
    EndOnExit end_on_exit{*core};
    const auto executor = co_await asio::this_coro::executor;
    // Must come before the first ::read below, which would otherwise block until the adapter
    // writes something.
    set_nonblocking(in.get());
    set_nonblocking(out.get());
    asio::posix::stream_descriptor input{executor, in.release()};
    asio::posix::stream_descriptor output{executor, out.release()};

    // One look before opening: an adapter whose output has already ended
    // never opened, and the opener reports why with its standard error.
    LineBuffer buffer;
    std::vector<std::string_view> first_lines;  // views into `chunk` and `buffer`
    // Must live as long as the views in first_lines, which read_lines uses while this frame is
    // suspended.
    std::array<char, read_buffer_size> chunk;
    const ssize_t first = ::read(output.native_handle(), chunk.data(), chunk.size());
    // A result of 0 is the end of the output; -1 with EAGAIN only means that nothing has been
    // written yet, so the connection opens.
    const bool ended = first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    std::optional<ProtocolError> failure;
    if (!ended) {
        if (first > 0) buffer.feed({chunk.data(), static_cast<std::size_t>(first)}, first_lines);
        // Sent only on this path; for an output that has already ended, `opened` is destroyed
        // without a value.
        [[maybe_unused]] auto sent = opened.send({});
        // The first of the three to return a result cancels the others.
        auto raced = co_await (read_lines(*core, output, buffer, std::move(first_lines), events) ||
                               write_lines(*core, input) || until_stopped(stop));
        std::visit([&](auto& result) { failure = std::move(result); }, raced);
        auto state = co_await asio::this_coro::cancellation_state;
        // When the task itself was cancelled, no Closed event is sent; end_on_exit still ends the
        // Core.
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    // Ends the connection: waiting requests fail, and the adapter's input
    // closes.
    core->end();
    input.close();
    // An overlong line gives "adapter sent a line longer than 16 MiB" followed by the code in
    // brackets; a normal end gives "closed".
    std::string reason = failure ? describe(*failure) : "closed";
    // Sent after end(), so by the time the receiver sees it, sends on this Core are already
    // refused.
    events.send(Closed{.reason = std::move(reason)});
}

}  // namespace

rt::SystemClock& system_clock() {
    // Created at the first call and shared by all callers; the language makes this initialisation
    // thread-safe.
    static rt::SystemClock clock;
    return clock;
}

asio::io_context& context_of(const asio::any_io_executor& executor) {
    // The cast is unchecked: the executor must belong to an io_context, or the behaviour is
    // undefined.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

void log_escaped(std::string_view task, std::exception_ptr error) {
    // No error and a deliberate abort are both normal ends of a task, so neither is logged.
    if (!error || rt::aborted(error)) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(pump_log, "agents: the {} task ended with an error: {}", task, rt::failure_text(e));
    } catch (...) {
        log::error(pump_log, "agents: the {} task ended with an unknown error", task);
    }
}

asio::awaitable<void> pump_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail, LineObserver observer) {
    // The arguments are moved into the coroutine's own frame, so the caller need not keep them
    // alive; nothing runs until the result is awaited or spawned.
    return read_stderr(std::move(fd), std::move(tail), std::move(observer));
}

asio::awaitable<void> pump_connection(std::shared_ptr<Core> core, process::UniqueFd in, process::UniqueFd out,
                                      EventSender events, rt::OneshotSender<std::monostate> opened,
                                      rt::WatchReceiver<bool> stop) {
    return run_connection(std::move(core), std::move(in), std::move(out), std::move(events), std::move(opened),
                          std::move(stop));
}

}  // namespace corvane::agents::acp
