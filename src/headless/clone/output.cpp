#include "headless/clone/output.h"

#include <array>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/case.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace asio = boost::asio;

namespace {

struct FailureRow {
    std::string_view said;
    std::string_view word;
};

// The first row found in the lower-cased text decides.
constexpr std::array<FailureRow, 13> failure_rows{{
    {"no space left on device", "no_space"},
    {"disk quota exceeded", "no_space"},
    {"repository not found", "repository_not_readable"},
    {"authentication failed", "repository_not_readable"},
    {"could not read username", "repository_not_readable"},
    {"returned error: 403", "repository_not_readable"},
    {"returned error: 404", "repository_not_readable"},
    {"could not resolve host", "network"},
    {"unable to access", "network"},
    {"connection timed out", "network"},
    {"failed to connect", "network"},
    {"connection reset", "network"},
    {"early eof", "network"},
}};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using Stream = asio::posix::stream_descriptor;

// Completes when the stream can be read (or the wait failed, which the
// read then tells); never throws.
asio::awaitable<void> readable(Stream& stream) {
    boost::system::error_code ignored;
    co_await stream.async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> expired(asio::steady_timer& timer) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Index 0 or 1: a stream woke; 2: the deadline.
asio::awaitable<std::size_t> first_of(Stream* err, Stream* out, asio::steady_timer& timer) {
    using asio::experimental::awaitable_operators::operator||;
    if (err != nullptr && out != nullptr) {
        const auto woke = co_await (readable(*err) || readable(*out) || expired(timer));
        co_return woke.index();
    }
    Stream* open = err != nullptr ? err : out;
    const auto woke = co_await (readable(*open) || expired(timer));
    co_return woke.index() == 0 ? (err != nullptr ? 0 : 1) : 2;
}

}  // namespace

std::optional<std::uint8_t> progress(std::string_view line) {
    constexpr std::string_view marker = "Receiving objects:";
    const auto at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + marker.size());
    rest = rest.substr(0, rest.find(marker));
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    unsigned value = 0;
    while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') {
        value = value * 10 + static_cast<unsigned>(rest[length] - '0');
        if (value > 255) return std::nullopt;
        ++length;
    }
    if (length == 0 || value > 100) return std::nullopt;
    if (length >= rest.size() || rest[length] != '%') return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::string_view failure_word(std::string_view tail) {
    const auto text = text::lower(text::lossy_utf8(tail, {.nul = text::Nul::text}));
    for (const auto& row : failure_rows)
        if (text.find(row.said) != std::string::npos) return row.word;
    return "copy_failed";
}

void ErrorReader::feed(std::string_view bytes) {
    tail_.append(bytes);
    if (tail_.size() > tail_limit) tail_.erase(0, tail_.size() - tail_limit);
    for (const char c : bytes) {
        if (c == '\n' || c == '\r') {
            end_line();
        } else if (line_.size() < line_limit) {
            line_.push_back(c);
        }
    }
}

void ErrorReader::end_line() {
    const auto percent = progress(text::lossy_utf8(line_, {.nul = text::Nul::text}));
    line_.clear();
    if (!percent || *percent / 10 <= shown_) return;
    shown_ = static_cast<std::uint8_t>(*percent / 10);
    if (report_) report_(*percent);
}

asio::awaitable<Drained> drain(agents::process::UniqueFd out, agents::process::UniqueFd err,
                               std::chrono::steady_clock::time_point deadline, ProgressReport report) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<Stream> err_stream{std::in_place, executor, err.release()};
    std::optional<Stream> out_stream{std::in_place, executor, out.release()};
    boost::system::error_code ignored;
    err_stream->non_blocking(true, ignored);
    out_stream->non_blocking(true, ignored);
    asio::steady_timer timer{executor, deadline};
    ErrorReader reader{std::move(report)};
    std::array<char, read_chunk> err_buffer{};
    std::array<char, read_chunk> out_buffer{};
    std::minstd_rand order{std::random_device{}()};

    // Reads what is there now; false once the stream has ended.
    const auto read_now = [](Stream& stream, std::array<char, read_chunk>& buffer, std::string_view& got) {
        boost::system::error_code error;
        const auto count = stream.read_some(asio::buffer(buffer), error);
        got = std::string_view{buffer.data(), count};
        if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted)
            return true;
        return !error && count > 0;
    };

    while (err_stream || out_stream) {
        const auto woke = co_await first_of(err_stream ? &*err_stream : nullptr, out_stream ? &*out_stream : nullptr,
                                            timer);
        if (woke == 2 || std::chrono::steady_clock::now() >= deadline)
            co_return Drained{.timed_out = true, .tail = reader.tail()};
        // Both streams are looked at, in a random order each pass.
        const bool err_first = (order() & 1U) == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_err = (turn == 0) == err_first;
            auto& stream = is_err ? err_stream : out_stream;
            if (!stream) continue;
            std::string_view got;
            const bool open = read_now(*stream, is_err ? err_buffer : out_buffer, got);
            if (is_err && !got.empty()) reader.feed(got);
            if (!open) stream.reset();
        }
    }
    co_return Drained{.timed_out = false, .tail = reader.tail()};
}

}  // namespace corvane::headless::clone
