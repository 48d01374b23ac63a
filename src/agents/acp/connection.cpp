/*
 * Runs an agent adapter as a child process and exchanges lines of JSON with it over its standard
 * streams. connect spawns the child, and connect_spawned starts one coroutine that drains standard
 * error into a bounded tail and another that reads, writes and watches for a stop. Requests go out
 * through the core's queue; replies come back through dispatch to whoever waits. The Connection
 * owns the child, the process tree and the connection task, and close winds them down within a
 * budget, while the destructor does so at once. Core, tail and cancel state are shared, so
 * coroutines can outlive the Connection.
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

#include "agents/acp/core.h"
#include "agents/local_secrets.h"
#include "agents/redact.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "rt/watch.h"

namespace corvane::agents::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "corvane::agents::acp";
constexpr std::size_t tail_lines = 200;
// How long a failed open waits for the adapter's last standard-error lines.
constexpr auto early_exit_stderr_wait = std::chrono::seconds(1);

using Strand = asio::strand<asio::io_context::executor_type>;

rt::SystemClock& system_clock() {
    static rt::SystemClock clock;
    return clock;
}

// The cast holds only when the executor belongs to an io_context; any other context, such as a
// thread pool, would make it undefined behaviour.
asio::io_context& context_of(const asio::any_io_executor& executor) {
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

bool aborted(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void log_escaped(std::string_view task, std::exception_ptr error) {
    // The null check must come first: a task that ended normally passes a null pointer, which
    // aborted must not rethrow. Cancellation is an expected way to end and is not logged.
    if (!error || aborted(error)) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(target, "agents: the {} task ended with an error: {}", task, e.what());
    } catch (...) {
        log::error(target, "agents: the {} task ended with an unknown error", task);
    }
}

// Standard error is kept as text: bytes that are not UTF-8 become U+FFFD
// and the reading goes on, so the adapter's next write never meets a closed
// pipe.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: E0 80 80
        // decodes to 0, which is below 0x800 and so is refused.
        std::uint32_t lowest = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong forms, and leads above F4 only points past 10FFFF.
        // They match no branch, as do stray continuation bytes, so `length` stays 0 and marks them
        // as broken.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lowest = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t point = length == 0 ? 0 : lead & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            point = (point << 6) | (next & 0x3F);
        }
        // Surrogates are refused as well: ED A0 80 has the right shape but decodes to D800, which
        // UTF-8 may not carry.
        if (valid && (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // One replacement stands for the whole broken sequence. For E2 82 41 the lead is
            // replaced, 82 is skipped with it, and 41 stops the skipping and is read next as the
            // letter A. At most length - 1 bytes are skipped.
            out.append("\xEF\xBF\xBD");
            ++i;
            // Skip the continuation bytes of the broken sequence with it.
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && length > 1) {
                ++i;
                --length;
            }
        }
    }
    return out;
}

// Writes first and waits only when the pipe is full, so a short line usually needs no suspension.
// `bytes` is a view: the caller must keep the text alive until this coroutine ends, as write_lines
// does by holding the line in its own frame.
asio::awaitable<std::optional<ProtocolError>> write_all(asio::posix::stream_descriptor& input, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = process::write_to_pipe(input.native_handle(), bytes);
        if (written && *written > 0) {
            bytes.remove_prefix(*written);
            continue;
        }
        // A write that takes nothing and reports no error would make this loop spin, so it ends
        // the connection instead.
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

void set_nonblocking(int fd) {
    // Reads the flags first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- the standard-error tail

struct StderrTail {
    // Needed because the reader pushes lines on its own strand while a failed open or stderr_tail
    // copies them from elsewhere.
    std::mutex mutex;
    std::deque<std::string> lines;  // guarded by mutex
    // Turns true once the reader has stopped, after which no more lines are added.
    rt::Watch<bool> ended{false};

    void push(std::string line) {
        std::lock_guard lock{mutex};
        // Makes room before adding, so the 201st line pushes out the first and the newest 200
        // remain.
        if (lines.size() >= tail_lines) lines.pop_front();
        lines.push_back(std::move(line));
    }
    std::vector<std::string> copy() {
        // Hands out a copy so that the scrubbing of each line happens without the lock.
        std::lock_guard lock{mutex};
        return {lines.begin(), lines.end()};
    }
};

namespace {

asio::awaitable<void> read_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail, LineObserver observer) {
    // The destructor reports the end on every way out, an exception or a cancel included, so a
    // failed open need not sit out its full wait.
    struct MarkEnded {
        StderrTail& tail;
        ~MarkEnded() { tail.ended.send(true); }
    } mark{*tail};
    asio::posix::stream_descriptor error_stream{co_await asio::this_coro::executor, fd.release()};
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::array<char, read_buffer_size> chunk;
    auto keep = [&](std::string_view raw) {
        auto text = valid_utf8(raw);
        if (observer) (*observer)(text, Direction::standard_error);
        tail->push(std::move(text));
    };
    for (;;) {
        // as_tuple returns the error as a value, so bytes that arrive along with it are still
        // used. End of file is an error here too and ends the loop.
        auto [error, read] = co_await error_stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (read > 0) buffer.feed({chunk.data(), read}, lines);
        for (const auto& line : lines) keep(line);
        lines.clear();
        if (error) break;
    }
    // An adapter that dies in mid-line leaves text without a newline; that last piece often
    // matters, so it is kept as a line.
    if (auto rest = buffer.take_rest(); !rest.empty()) keep(rest);
}

}  // namespace

// ---- the connection task

struct Task {
    // Held by shared_ptr apart from Task, because a posted abort and the completion handler may
    // still need the strand and the signal after the Task is gone.
    struct State {
        explicit State(Strand s) : strand{std::move(s)} {}
        Strand strand;
        asio::cancellation_signal signal;
    };

    explicit Task(Strand strand) : state{std::make_shared<State>(std::move(strand))} {}

    void abort() {
        // A cancellation_signal is not thread-safe, so it is emitted on the strand that runs the
        // connection. That makes abort asynchronous: it returns before anything has been
        // cancelled. The lambda holds its own reference to the state.
        asio::post(state->strand, [state = state] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    // The gentle way to end: the connection notices the value, closes the adapter's input and
    // reports Closed. abort is the hard way.
    rt::Watch<bool> stop{false};
    std::shared_ptr<State> state;
    // Fires from the completion handler, when the connection coroutine has ended for whatever
    // reason. close waits on it.
    std::optional<rt::OneshotReceiver<std::monostate>> finished{};
};

namespace {

// Ends the core even when the coroutine leaves by an exception or a cancel, so waiting requests
// don't hang. On the ordinary path end has already been called by then, so it must tolerate a
// second call.
struct EndOnExit {
    Core& core;
    ~EndOnExit() { core.end(); }
};

// Awaited line by line, so messages are dispatched in the order the adapter wrote them.
asio::awaitable<void> hand_on(Core& core, const std::string& line, const EventSender& events) {
    if (core.observer) (*core.observer)(line, Direction::standard_output);
    // A stamped request holds the gate until its hook exists.
    { auto passage = co_await core.gate.lock(); }
    core.dispatch(line, events);
}

asio::awaitable<std::optional<ProtocolError>> read_lines(Core& core, asio::posix::stream_descriptor& output,
                                                         LineBuffer& buffer, std::vector<std::string> lines,
                                                         const EventSender& events) {
    std::array<char, read_buffer_size> chunk;
    for (;;) {
        // On the first pass these are the lines found by the look before opening. They must be
        // handed on before the next read, and `buffer` must be the one that look filled, or a line
        // split between the two reads would be lost.
        for (const auto& line : lines) co_await hand_on(core, line, events);
        lines.clear();
        auto [error, read] = co_await output.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (read > 0) buffer.feed({chunk.data(), read}, lines);
        // End of file is an ordinary close, not a failure: the remaining lines and an unfinished
        // last one are still handed on, and no error is returned.
        if (error == asio::error::eof) {
            for (const auto& line : lines) co_await hand_on(core, line, events);
            if (auto rest = buffer.take_rest(); !rest.empty()) co_await hand_on(core, rest, events);
            co_return std::nullopt;
        }
        // Thrown and not returned, because the || operator takes a returned value as a branch that
        // succeeded, while an exception does not win the race.
        if (error == asio::error::operation_aborted) throw boost::system::system_error{error};
        if (error) co_return ProtocolError{.code = internal_error, .message = "read from the adapter: " + error.message()};
    }
}

// The one place that writes to the adapter, so two messages can't mix on the pipe. An empty
// receive means that the queue has ended, which counts as an ordinary close.
asio::awaitable<std::optional<ProtocolError>> write_lines(Core& core, asio::posix::stream_descriptor& input) {
    for (;;) {
        auto line = co_await core.outgoing.receive();
        if (!line) co_return std::nullopt;
        // Observed before the newline is added, so the observer sees the bare message, as it does
        // for the lines read.
        if (core.observer) (*core.observer)(*line, Direction::standard_input);
        line->push_back('\n');
        if (auto failed = co_await write_all(input, *line)) co_return failed;
    }
}

asio::awaitable<std::optional<ProtocolError>> until_stopped(rt::WatchReceiver<bool>& stop) {
    for (;;) {
        auto value = co_await stop.changed();
        // A watch that yields no value can't deliver a stop any more, so that ends the wait as
        // well; a change to false does not.
        if (!value || *value) co_return std::nullopt;
    }
}

asio::awaitable<void> run_connection(std::shared_ptr<Core> core, process::UniqueFd in, process::UniqueFd out,
                                     EventSender events, rt::OneshotSender<std::monostate> opened,
                                     rt::WatchReceiver<bool> stop) {
    EndOnExit end_on_exit{*core};
    const auto executor = co_await asio::this_coro::executor;
    // Must come before the direct read below, which would otherwise block the thread on a quiet
    // adapter. write_all depends on it too, to get EAGAIN from a full pipe.
    set_nonblocking(in.get());
    set_nonblocking(out.get());
    asio::posix::stream_descriptor input{executor, in.release()};
    asio::posix::stream_descriptor output{executor, out.release()};

    // One look before opening: an adapter whose output has already ended
    // never opened, and the opener reports why with its standard error.
    LineBuffer buffer;
    std::vector<std::string> first_lines;
    std::array<char, read_buffer_size> chunk;
    const ssize_t first = ::read(output.native_handle(), chunk.data(), chunk.size());
    // Zero is end of file. EAGAIN means alive but silent, which counts as open. An adapter that
    // wrote 120 bytes and then quit also counts as open: its end is found later by read_lines.
    const bool ended = first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    std::optional<ProtocolError> failure;
    if (!ended) {
        if (first > 0) buffer.feed({chunk.data(), static_cast<std::size_t>(first)}, first_lines);
        // Sent only here. If the output has ended, the sender is destroyed unused with this
        // coroutine, and the opener's receive comes back empty.
        [[maybe_unused]] auto sent = opened.send({});
        // The first branch to return a value wins and the other two are cancelled. The three share
        // this frame's descriptors and buffer, which therefore outlive them.
        auto raced = co_await (read_lines(*core, output, buffer, std::move(first_lines), events) ||
                               write_lines(*core, input) || until_stopped(stop));
        std::visit([&](auto& result) { failure = std::move(result); }, raced);
        // An abort from outside ends here without a Closed event; EndOnExit still ends the core.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    // Ends the connection: waiting requests fail, and the adapter's input
    // closes.
    core->end();
    input.close();
    // End of output, a requested stop and an ended queue all read "closed"; only a failed read or
    // write gives a description. The event is also sent when the adapter never opened.
    std::string reason = failure ? describe(*failure) : "closed";
    events.send(Closed{.reason = std::move(reason)});
}

}  // namespace

// ---- opening

std::expected<process::OwnedChild, std::string> spawn(const SpawnSpec& spec, const process::Spawner& spawner) {
    // The environment is cleared, so the adapter sees only what the spec lists; a variable it
    // needs must be put there.
    process::Command command{
        .program = spec.program,
        .args = spec.args,
        .clear_env = true,
        .env = spec.env,
        .cwd = spec.cwd,
        .stdin_mode = process::Stdio::piped,
        .stdout_mode = process::Stdio::piped,
        .stderr_mode = process::Stdio::piped,
    };
    if (spec.slot) {
        // A failed preparation is logged and the session starts anyway, without the preparation it
        // asked for.
        if (auto prepared = resources::enforcer().prepare(command, *spec.slot); !prepared)
            log::warn(target, "resources: a session could not be prepared ({})", prepared.error());
    }
    if (spawner) return (*spawner)(command);
    return process::platform::spawn(command);
}

std::vector<std::string> scrubbed_tail(const std::vector<std::string>& tail) {
    std::vector<std::string> scrubbed;
    scrubbed.reserve(tail.size());
    for (const auto& line : tail) scrubbed.push_back(local_secrets::scrub_any(line));
    return scrubbed;
}

namespace {

// Returns its text unchanged so that a caller can stop the child and report in one expression. The
// results of both kills are dropped, since the open has already failed and its reason is what
// matters.
std::string failed_open(process::OwnedChild& child, std::string text) {
    [[maybe_unused]] auto killed = child.tree().terminate();
    [[maybe_unused]] auto leader = child.kill();
    return text;
}

}  // namespace

asio::awaitable<std::expected<Connection, std::string>> connect_spawned(process::OwnedChild child, EventSender events,
                                                                       LineObserver observer) {
    // Each pipe is moved out of the child and later into the coroutine that uses it. Every failure
    // up to the Connection must go through failed_open, or the adapter would be left to the
    // child's own cleanup.
    auto in = child.take_stdin();
    if (!in) co_return std::unexpected(failed_open(child, "no stdin pipe"));
    auto out = child.take_stdout();
    if (!out) co_return std::unexpected(failed_open(child, "no stdout pipe"));
    auto err = child.take_stderr();
    if (!err) co_return std::unexpected(failed_open(child, "no stderr pipe"));

    auto& io = context_of(co_await asio::this_coro::executor);
    auto tail = std::make_shared<StderrTail>();
    // Started before the connection, on a strand of its own, so that the words of an adapter that
    // quits at once are caught and a full error pipe doesn't stall it.
    asio::co_spawn(asio::make_strand(io), read_stderr(std::move(*err), tail, observer),
                   [](std::exception_ptr error) { log_escaped("standard-error reader", error); });

    auto core = std::make_shared<Core>(observer);
    auto task = std::make_unique<Task>(asio::make_strand(io));
    auto [opened_sender, opened] = rt::oneshot<std::monostate>();
    auto [finished_sender, finished] = rt::oneshot<std::monostate>();
    task->finished.emplace(std::move(finished));
    // The coroutine gets its own reference to the core, and the handler keeps the state alive
    // along with the signal its slot belongs to. The handler also runs after an exception, so
    // `finished` is reported in that case too.
    asio::co_spawn(task->state->strand,
                   run_connection(core, std::move(*in), std::move(*out), std::move(events), std::move(opened_sender),
                                  task->stop.subscribe()),
                   asio::bind_cancellation_slot(task->state->signal.slot(),
                                                [state = task->state, done = std::move(finished_sender)](
                                                    std::exception_ptr error) mutable {
                                                    log_escaped("connection", error);
                                                    [[maybe_unused]] auto sent = done.send({});
                                                }));

    if (co_await opened.receive()) co_return Connection{std::move(child), core, tail, std::move(task)};

    // The adapter's output ended first: its standard error says why, once
    // the reader has it all.
    auto reader_done = tail->ended.subscribe();
    // Looks at the present value first: if the reader has already ended, no further change would
    // come. The wait is bounded because a process started by the adapter can hold the error pipe
    // open after the adapter has gone.
    if (!reader_done.current()) {
        [[maybe_unused]] auto waited = co_await rt::timeout(system_clock(), early_exit_stderr_wait, reader_done.changed());
    }
    task->abort();
    std::vector<std::string> shown;
    // This text goes to a caller as an error, so lines that still look secret after scrubbing are
    // dropped whole.
    for (auto& line : scrubbed_tail(tail->copy()))
        if (!looks_secret(line)) shown.push_back(std::move(line));
    co_return std::unexpected(
        failed_open(child, fmt::format("adapter connection ended before it opened: {}", fmt::join(shown, " | "))));
}

asio::awaitable<std::expected<Connection, std::string>> connect(SpawnSpec spec, EventSender events,
                                                               LineObserver observer, process::Spawner spawner) {
    auto child = spawn(spec, spawner);
    if (!child) co_return std::unexpected(std::move(child.error()));
    co_return co_await connect_spawned(std::move(*child), std::move(events), std::move(observer));
}

// ---- the connection

Connection::Connection(process::OwnedChild child, std::shared_ptr<Core> core, std::shared_ptr<StderrTail> tail,
                       std::unique_ptr<Task> task)
    : core_{std::move(core)}, tree_{child.tree()}, stderr_{std::move(tail)}, task_{std::move(task)} {
    // The child is moved only here, after the initialisers, because tree_ is taken from it there.
    child_.emplace(std::move(child));
}

// A moved-from optional still holds a value, so child_ and tree_ are exchanged for nullopt.
// Otherwise the destructor of the emptied object would terminate the tree that now belongs to the
// new one.
Connection::Connection(Connection&& other) noexcept
    : child_{std::exchange(other.child_, std::nullopt)},
      core_{std::move(other.core_)},
      tree_{std::exchange(other.tree_, std::nullopt)},
      stderr_{std::move(other.stderr_)},
      task_{std::move(other.task_)},
      budgets_{other.budgets_},
      clock_{other.clock_} {}

// A destructor can't wait, so it asks for a stop, aborts right after and kills the tree without
// giving the adapter time to leave. Call close first where a gentle end matters.
Connection::~Connection() {
    if (task_) {
        task_->stop.send(true);
        task_->abort();
    }
    if (tree_) [[maybe_unused]] auto killed = tree_->terminate();
    // child_ goes last: its drop kills the group and the leader again.
}

rt::Clock& Connection::clock() const { return clock_ != nullptr ? *clock_ : system_clock(); }

std::vector<std::string> Connection::stderr_tail() const { return scrubbed_tail(stderr_->copy()); }

asio::awaitable<void> Connection::close() {
    auto& clock = this->clock();
    // One deadline covers both the end of the task and the exit of the child. With a budget of 5
    // s, a task that takes 2 s leaves the child 3 s.
    const auto deadline = clock.monotonic_now() + budgets_.close;
    // Held at zero, so a deadline already passed gives an immediate timeout and not a negative
    // one.
    auto left = [&] { return std::max<std::chrono::nanoseconds>(deadline - clock.monotonic_now(), {}); };
    // Taking the task out of the member means that a later close or the destructor won't stop it
    // again. Its stop closes the adapter's input, which is the adapter's cue to exit.
    if (auto task = std::move(task_)) {
        task->stop.send(true);
        if (task->finished) {
            auto finished = co_await rt::timeout(clock, left(), task->finished->receive());
            if (!finished) task->abort();
        }
    }
    if (!tree_) co_return;
    // No child here means that close has run before; only the tree is terminated again.
    if (!child_) {
        [[maybe_unused]] auto killed = tree_->terminate();
        co_return;
    }
    auto child = std::move(*child_);
    // The reset is needed because the move above leaves the optional holding an emptied child.
    child_.reset();
    [[maybe_unused]] auto exited = co_await child.wait_bounded(left(), clock);
    // Done even after a willing exit, since processes the adapter started may still be running.
    [[maybe_unused]] auto killed = tree_->terminate();
    // && runs both waits at once, so confirming costs at most one close_confirm budget, not two. A
    // miss is only logged: the caller gets no error.
    auto [reaped, emptied] =
        co_await (child.wait_bounded(budgets_.close_confirm, clock) && tree_->wait_empty(budgets_.close_confirm, clock));
    if (!reaped || !emptied) log::warn(target, "agents: adapter cleanup exceeded its budget or could not confirm tree exit");
}

// ---- requests

asio::awaitable<std::expected<Json, ProtocolError>> Connection::plain(Request request, std::string label,
                                                                     std::chrono::nanoseconds limit) const {
    auto pending = handle().send(request, label);
    // The limit covers the wait for the answer. `label` is the wording for errors, which is why
    // authenticate passes "sign-in" and not its method name.
    auto answer = co_await rt::timeout(clock(), limit, pending.wait());
    if (!answer) co_return std::unexpected(timeout_err(label, limit));
    co_return std::move(*answer);
}

// Like plain, but the answer carries a receipt number taken as the response arrives. The hook
// passed to send_request fills a oneshot, and this coroutine waits on that under the limit.
asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::send_stamped(Request request, std::string label,
                                                                               std::chrono::nanoseconds limit) const {
    auto [sender, receiver] = rt::oneshot<std::expected<Stamped, ProtocolError>>();
    std::optional<CancelOnDrop> guard;
    {
        // Held until the guard is set, while hand_on takes the same gate before each dispatch. So
        // a quick reply can't be handled before its hook and guard are in place. The block
        // releases the gate before the wait; holding it longer would keep that very reply from
        // being dispatched.
        auto gate = co_await core_->gate.lock();
        auto id = core_->send_request(
            request.method, *request.params,
            [sender = std::move(sender)](std::expected<Json, ProtocolError> response) mutable {
                // Taken inside the hook and not after the wait below, so the number reflects when
                // the response was handled and not when this coroutine happened to wake.
                const auto receipt = next_receipt();
                if (response) {
                    Stamped stamped{.value = JsonBox{std::move(*response)}, .receipt = receipt};
                    [[maybe_unused]] auto sent = sender.send(std::move(stamped));
                } else {
                    [[maybe_unused]] auto sent = sender.send(std::unexpected(std::move(response.error())));
                }
            });
        if (id) guard.emplace(handle(), *id);
    }
    auto result = co_await rt::timeout(clock(), limit, receiver.receive());
    if (!result) co_return std::unexpected(timeout_err(label, limit));  // the guard cancels it
    // Comes before the next check, so the guard doesn't cancel a request that is already over.
    if (guard) guard->settled();
    // An empty inner result means that the hook was dropped unused, as when the connection ends
    // before a reply.
    if (!*result) co_return std::unexpected(connection_ended_err(label));
    co_return std::move(**result);
}

namespace {

Json place_params(const SessionPlace& place, const std::string* session_id) {
    Json params = Json::object();
    if (session_id != nullptr) params["sessionId"] = *session_id;
    params["cwd"] = place.cwd.string();
    if (!place.additional_directories.empty()) {
        Json folders = Json::array();
        for (const auto& folder : place.additional_directories) folders.push_back(folder.string());
        params["additionalDirectories"] = std::move(folders);
    }
    // The field is always sent and always a list: a place without servers gives [] and not null,
    // whereas folders and _meta are left out when absent.
    params["mcpServers"] = place.mcp_servers->is_null() ? Json::array() : *place.mcp_servers;
    if (place.meta) params["_meta"] = **place.meta;
    return params;
}

}  // namespace

asio::awaitable<std::expected<Json, ProtocolError>> Connection::initialize() const {
    // Offers neither file access nor a terminal, so the adapter has to do that work itself. The
    // boolean entry under configOptions goes with the boolean form that set_option sends.
    Json params{
        {"protocolVersion", 1},
        {"clientCapabilities",
         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
          {"terminal", false},
          {"session", {{"configOptions", {{"boolean", Json::object()}}}}}}},
        {"clientInfo", {{"name", "my-corvane"}, {"version", CORVANE_VERSION}}},
    };
    Request request{.method = "initialize", .params = JsonBox{std::move(params)}};
    co_return co_await plain(std::move(request), "initialize", budgets_.initialize);
}

asio::awaitable<std::expected<Json, ProtocolError>> Connection::authenticate(std::string method_id) const {
    Request request{.method = "authenticate", .params = JsonBox{Json{{"methodId", method_id}}}};
    co_return co_await plain(std::move(request), "sign-in", budgets_.authenticate);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::new_session_with_meta(SessionPlace place) const {
    Request request{.method = "session/new", .params = JsonBox{place_params(place, nullptr)}};
    co_return co_await send_stamped(std::move(request), "session/new", budgets_.new_session);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::new_session(std::filesystem::path cwd) const {
    SessionPlace place{.cwd = std::move(cwd)};
    co_return co_await new_session_with_meta(std::move(place));
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::load_with_meta(std::string session_id,
                                                                                 SessionPlace place) const {
    Request request{.method = "session/load", .params = JsonBox{place_params(place, &session_id)}};
    co_return co_await send_stamped(std::move(request), "session/load", budgets_.load);
}

asio::awaitable<std::expected<Json, ProtocolError>> Connection::resume_with_meta(std::string session_id,
                                                                                SessionPlace place) const {
    // Sends the same parameters as a load, but through plain, so the caller gets the bare answer
    // without a receipt.
    Request request{.method = "session/resume", .params = JsonBox{place_params(place, &session_id)}};
    co_return co_await plain(std::move(request), "session/resume", budgets_.resume);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::set_option(std::string session_id,
                                                                             std::string config_id,
                                                                             OptionValue value) const {
    Json params{{"sessionId", session_id}, {"configId", config_id}};
    // A flag is sent with its type, as "type": "boolean" and "value": true. Text is sent as the
    // value alone, so a missing type stands for a string.
    if (const auto* flag = std::get_if<bool>(&value)) {
        params["type"] = "boolean";
        params["value"] = *flag;
    } else {
        params["value"] = std::get<std::string>(value);
    }
    Request request{.method = "session/set_config_option", .params = JsonBox{std::move(params)}};
    co_return co_await send_stamped(std::move(request), "session/set_config_option", budgets_.set_option);
}

// Not a coroutine: the request is handed over during the call, and no time limit is set here
// because a turn may run long. The caller waits on the returned response.
PendingResponse Connection::prompt(std::string_view session_id, const Json& blocks) const {
    const Request request{.method = "session/prompt", .params = JsonBox{Json{{"sessionId", session_id}, {"prompt", blocks}}}};
    return handle().send(request);
}

}  // namespace corvane::agents::acp
