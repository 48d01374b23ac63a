/*
 * Runs a program once with only the given environment and no input, and returns its output or a
 * line of text saying what went wrong. The four entry points all lead to run and differ in the
 * clock and in what is stopped on a time-out. run spawns the child and sets collect against the
 * time limit; collect reads both pipes through drain and then waits for the exit. Spawn, read and
 * wait failures come back as text in the ProbeOutput.
 */
#include "agents/engines/probe.h"

#include <array>
#include <expected>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agents/connection/process/process.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "text/utf8.h"

namespace corvane::agents::engines {

namespace asio = boost::asio;

namespace {

// What a time-out stops: `child` goes through the child's handle and returns at once, `group` ends
// the whole process tree and waits a bounded time for the exit.
enum class Scope { child, group };

// The collection of a child's exit is bounded by the caller's time-out; this
// only keeps the inner wait from having a bound of its own.
constexpr std::chrono::nanoseconds unbounded = std::chrono::hours(24 * 365);

rt::SystemClock& system_clock() {
    // Static because the coroutines hold the clock by reference across suspensions, so it has to
    // outlive them.
    static rt::SystemClock clock;
    return clock;
}

std::string seconds_text(std::chrono::nanoseconds duration) {
    // Fractions are cut off: 1500 ms reads "1s".
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The spawner's failure names no program; the probe's text does.
std::string spawn_error(std::string_view program, std::string_view error) {
    constexpr std::string_view prefix = "spawn the child: ";
    // For program "foo", "spawn the child: not found" becomes "spawn foo: not found". Text without
    // the prefix is kept whole.
    if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
    return fmt::format("spawn {}: {}", program, error);
}

asio::awaitable<std::expected<std::string, std::string>> drain(process::UniqueFd fd) {
    // release() hands the descriptor to the stream, which closes it when this coroutine ends, also
    // when a time-out cancels it.
    asio::posix::stream_descriptor stream{co_await asio::this_coro::executor, fd.release()};
    std::string bytes;
    std::array<char, 16384> chunk;
    for (;;) {
        auto [error, got] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes delivered along with an error are not
        // lost.
        bytes.append(chunk.data(), got);
        // End of file is how a pipe normally finishes, so it is the success case.
        if (error == asio::error::eof) co_return bytes;
        if (error) co_return std::unexpected(error.message());
    }
}

// Both pipes to their end, read together so a child filling one cannot
// block, then the exit.
asio::awaitable<std::expected<ProbeOutput::Ran, std::string>> collect(process::OwnedChild& child,
                                                                      process::UniqueFd out, process::UniqueFd err,
                                                                      rt::Clock& clock) {
    using asio::experimental::awaitable_operators::operator&&;
    // drain returns read errors as values, so a failure on one pipe does not cancel the other;
    // both results are looked at afterwards.
    auto [stdout_bytes, stderr_bytes] = co_await (drain(std::move(out)) && drain(std::move(err)));
    if (!stdout_bytes) co_return std::unexpected(stdout_bytes.error());
    if (!stderr_bytes) co_return std::unexpected(stderr_bytes.error());
    // A pipe ends only when every process holding its write end has closed it. A descendant that
    // keeps stdout open therefore holds the probe here until the time-out, even if the child
    // itself has exited.
    auto status = co_await child.wait_bounded(unbounded, clock);
    if (!status) co_return std::unexpected(status.error());
    // A non-zero exit code is not an error: the output is returned with the flag false. Bytes that
    // are not UTF-8 are replaced, not refused.
    co_return ProbeOutput::Ran{text::lossy_utf8(*stdout_bytes), text::lossy_utf8(*stderr_bytes), status->code == 0};
}

// The command is taken by value so that it lives in the coroutine's frame; its program name and
// limits are used after the waits.
asio::awaitable<ProbeOutput> run(ProbeCommand command, rt::Clock& clock, Scope scope) {
    process::Command spawn{.program = command.program,
                           .args = command.args,
                           .clear_env = true,
                           .env = command.env,
                           .cwd = command.cwd,
                           .stdin_mode = process::Stdio::null,
                           .stdout_mode = process::Stdio::piped,
                           .stderr_mode = process::Stdio::piped};
    auto child = process::platform::spawn(spawn);
    if (!child) co_return ProbeOutput{spawn_error(command.program, child.error())};
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // collect only borrows the child, which stays in this frame, so it can still be stopped once
    // collect has been cancelled.
    auto finished = co_await rt::timeout(clock, command.timeout,
                                         collect(*child, std::move(*out), std::move(*err), clock));
    // Two layers: the outer one says whether collect finished in time, the inner one whether it
    // succeeded.
    if (finished) {
        if (!*finished) co_return ProbeOutput{fmt::format("{}: {}", command.program, finished->error())};
        co_return ProbeOutput{std::move(**finished)};
    }
    const auto after = seconds_text(command.timeout);
    if (scope == Scope::child) {
        // Dropping the child below also kills what it started: nothing a
        // probe ran is left behind.
        [[maybe_unused]] auto killed = child->kill();
        co_return ProbeOutput{fmt::format("{} timed out after {}", command.program, after)};
    }
    [[maybe_unused]] auto killed = child->tree().terminate();
    // The wait has its own limit, collect_after_kill, since command.timeout is already used up.
    // Its result is ignored because the probe reports a time-out either way.
    [[maybe_unused]] auto collected = co_await child->wait_bounded(command.collect_after_kill, clock);
    co_return ProbeOutput{
        fmt::format("{} timed out after {}; it and everything it started were stopped", command.program, after)};
}

}  // namespace

asio::awaitable<ProbeOutput> run_probe(ProbeCommand command, rt::Clock& clock) {
    co_return co_await run(std::move(command), clock, Scope::child);
}

asio::awaitable<ProbeOutput> run_probe(ProbeCommand command) {
    co_return co_await run(std::move(command), system_clock(), Scope::child);
}

asio::awaitable<ProbeOutput> run_probe_group(ProbeCommand command, rt::Clock& clock) {
    co_return co_await run(std::move(command), clock, Scope::group);
}

asio::awaitable<ProbeOutput> run_probe_group(ProbeCommand command) {
    co_return co_await run(std::move(command), system_clock(), Scope::group);
}

}  // namespace corvane::agents::engines
